// Several relays of a board in one request, as the HTTP API
// (POST /api/boards/NAME/relays) and MQTT (PREFIX/NAME/set) take it:
// {"on": [3, "Pump"], "off": [5], "toggle": [2]} (numbers or configured
// names, any letter case; a relay in one list only; the others left as they
// are), or {"state": "8101"} for the whole board.
#pragma once

#include "board_config.h"
#include "board_protocol.h"
#include "command.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace serve {

using RelayNames = std::array<std::string, relay::kRelayCount>;  // "" where none is configured

// 1-16, or a configured name of the board's.
std::optional<int> RelayOf(const RelayNames& names, const std::string& word);

// A scene: its relays on and off, in one Several command.
Command SceneCommand(const relay::Scene& scene);
// A group's relays all on, or all off, in one Several command.
Command GroupCommand(const relay::RelayGroup& group, bool on);
// A group is on when all its relays are; nothing while any is not known.
std::optional<bool> GroupOn(const relay::RelayGroup& group,
                            const std::array<std::optional<bool>, relay::kRelayCount>& on);

// The request as a Several command, or nothing with `error`; `unknownRelay`
// tells a relay that is not there (404) from a malformed request (400).
std::optional<Command> ParseSeveral(std::string_view text, const RelayNames& names, std::string& error,
                                    bool& unknownRelay);

}  // namespace serve
