// What relayctl's arguments name: relays ("5", "3-6", "all") and whole
// board states ("8101", "1,3,16"), and the fewest commands that bring a
// board to a state.
#pragma once

#include "board_protocol.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayctl {

// The relays a list of arguments names, in order without repeats: numbers
// 1-16, ranges "3-6", or "all" (which must stand alone). Nothing for a
// malformed list, with `error` set.
struct RelaySelection {
  bool all = false;
  std::vector<int> relays;  // when not all
};
std::optional<RelaySelection> ParseRelays(const std::vector<std::string>& words,
                                          std::string& error);

// A whole state: four hex digits as the board answers ("8101": relays 1, 8
// and 16 on), or the relays that are on, comma-separated ("1,3,16"; "none"
// for all off). Nothing for anything else.
std::optional<relay::RelayStates> ParseState(std::string_view text);

// The fewest commands that bring a board to `target`: from `current` when it
// is known, only the relays that differ; either way, all-off (or all-on)
// followed by the relays that differ from that where it takes fewer.
std::vector<std::string> PlanCommands(const relay::RelayStates& target,
                                      const std::optional<relay::RelayStates>& current);

}  // namespace relayctl
