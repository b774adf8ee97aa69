// What relayctl's arguments name: relays ("5", "3-6", "all") and whole
// board states ("8101", "1,3,16"), and the commands that bring a board to a
// state without switching any relay that nobody asked for.
#pragma once

#include "board_protocol.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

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

// How a board goes from the states it holds to `after` without any relay
// passing through a state that is neither its state before nor after (a
// relay drives a load: a flash of 20 ms opens a door). "off//" may start a
// plan only when no relay is on both before and after, "on//" only when none
// is off both before and after (and only where `allOnAllowed`); within that,
// the fewest commands, relay by relay where it is as few. When `before` is
// not known, every relay gets its own command, unless "off//" (or "on//")
// alone is the whole target.
struct StatePlan {
  std::optional<bool> startAll;  // "on//" (true) or "off//" (false) first
  std::vector<int> offs;         // then these relays off, in number order
  std::vector<int> ons;          // and these on, in number order
};
StatePlan PlanStates(const relay::RelayStates& after, const std::optional<relay::RelayStates>& before,
                     bool allOnAllowed);

// The same plan as commands: the all-command first, then the relays in number
// order.
std::vector<std::string> PlanCommands(const relay::RelayStates& target,
                                      const std::optional<relay::RelayStates>& current);

}  // namespace relay
