// What relayctl prints of a board's states, the same whether it holds the
// port or goes through relayctl serve:
//   text:  "8101  on: 1 8 16", then " 5 off  Garage door" for each named relay
//   --json {"port":"COM1","device":"/dev/ttyUSB0","relays":[true,...],"names":[...]}
//          ("names" with a configured board only)
#pragma once

#include "board_protocol.h"
#include "command_line.h"

#include <array>
#include <optional>
#include <string>

namespace relayctl {

struct OutputBoard {
  std::string port;    // "COM1", or the path given
  std::string device;  // links resolved
  // The relays' configured names ("" for one without), for a configured board.
  std::optional<std::array<std::string, relay::kRelayCount>> names;
};

// Nothing with --quiet (but --json).
void PrintStates(const CommandLine& options, const OutputBoard& board, const relay::RelayStates& states);

}  // namespace relayctl
