// The words every program takes for relays, states and ports: in command
// lines, MQTT topics, web paths, the configuration file and the simulated
// board's options, each spelt one way.
#pragma once

#include "board_protocol.h"

#include <optional>
#include <string>
#include <string_view>

namespace relay {

// "1" to "16": decimal, no sign, no leading zero, no blank.
std::optional<int> ParseRelayNumber(std::string_view text);

// Four hex digits, either case, as the board's answer reads in hex ("8101":
// relays 1, 8 and 16 on), with or without "0x" before them.
std::optional<RelayStates> ParseHexStates(std::string_view text);
// The same written: "8101".
std::string HexStatesText(const RelayStates& states);

// Whether `port` names a device by its path ("/dev/ttyUSB0") rather than a
// COM name; never on Windows, where ports go by their COM names only.
bool IsDevicePath(std::string_view port);

}  // namespace relay
