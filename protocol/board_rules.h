// The rules a board's configuration sets (interlocks, pulse lengths, time
// limits) and what they make of a request to switch: refused whole, or the
// commands in the order the interlocks need, with the dead time before the
// first relay that goes on. No input or output: the board session carries
// the plan out.
#pragma once

#include "board_protocol.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay {

using Duration = std::chrono::milliseconds;

// At most one relay of `relays` is on at any time; between one going off and
// another going on, `deadTime` passes.
struct Interlock {
  std::vector<int> relays;
  Duration deadTime{0};
  bool operator==(const Interlock&) const = default;
};

struct BoardRules {
  std::array<std::optional<Duration>, kRelayCount> maxOn;  // index 0 is relay 1
  std::array<std::optional<Duration>, kRelayCount> pulse;  // a pulse's default length
  std::vector<Interlock> interlocks;  // a relay is in one at most
  // Why the rules are not known ("" when they are): a configuration that
  // cannot be read or is broken may hold interlocks, so nothing is switched
  // on under it (switching off breaks no interlock and no time limit).
  std::string unknown;

  // The group `relay` is in; nothing when it is in none.
  const Interlock* GroupOf(int relay) const;
};

// What is asked for: relays to switch, in order (others stay as they are,
// but for those an interlock switches off); all sixteen; or a whole state.
struct SwitchRequest {
  enum class Kind { Relays, All, Exact };
  Kind kind = Kind::Relays;
  std::vector<std::pair<int, bool>> relays;  // Relays: relay 1-16, on
  bool on = false;                           // All
  RelayStates target{};                      // Exact

  static SwitchRequest Relay(int relay, bool on) { return {Kind::Relays, {{relay, on}}, false, {}}; }
  static SwitchRequest Relays(std::vector<std::pair<int, bool>> relays) {
    return {Kind::Relays, std::move(relays), false, {}};
  }
  static SwitchRequest All(bool on) { return {Kind::All, {}, on, {}}; }
  static SwitchRequest Exact(const RelayStates& target) { return {Kind::Exact, {}, false, target}; }
};

// "3", "3 and 4", "1, 2 and 5".
std::string NumbersText(const std::vector<int>& relays);

// Why the rules refuse `request` whatever the board's states are ("relays 3
// and 4 are interlocked: at most one of them may be on"; with rules not
// known, any request that switches a relay on); "" when they do not.
std::string Refusal(const BoardRules& rules, const SwitchRequest& request);

// Whether a plan for `request` depends on the board's states: a relay of an
// interlock group goes on, and the others of its group go off only if on.
bool NeedsStates(const BoardRules& rules, const SwitchRequest& request);

struct Step {
  Duration pauseBefore{0};
  std::string command;
};

// The commands for a request the rules do not refuse. A request for several
// relays with `current` known is planned as the whole state it leaves (the
// relays asked for, and the others of their groups off where one goes on),
// so a relay already as asked gets no command (the rest in the order asked
// for, after an all-command such a plan may start with). Without interlocks:
// the relays' commands in the order asked, the all-on or all-off command, or
// for a whole state the glitch-free plan of relay::PlanCommands. With
// them: every relay that goes off first (those asked for, then the other
// relays of the groups of relays that go on, where `current` says they are on
// or is not known; for a whole state, relay::PlanStates without "on//"),
// then those that go on, the first of them after the longest dead time of a
// group in which one goes on and one that was or may have been on went off.
std::vector<Step> PlanSwitch(const BoardRules& rules, const SwitchRequest& request,
                             const std::optional<RelayStates>& current);

}  // namespace relay
