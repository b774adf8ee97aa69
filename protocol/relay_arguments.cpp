/*
 * Turns text into relay selections and whole states, and works out the shortest way from one state
 * to another that makes no relay flicker. ParseRelays and ParseState do not depend on each other;
 * both give nothing for malformed text, and neither returns a part of what it has read. PlanStates
 * decides whether an all-command comes first and which relays still need their own command after
 * it. PlanCommands writes that plan out as command strings.
 */
#include "relay_arguments.h"

#include "relay_words.h"

#include <algorithm>

namespace relay {
namespace {

// Relay numbers start at 1, array indexes at 0. A relay of 0 would wrap round to a huge index, so
// pass checked numbers or a loop from 1.
std::size_t Index(int relay) { return static_cast<std::size_t>(relay - 1); }

}  // namespace

std::optional<RelaySelection> ParseRelays(const std::vector<std::string>& words,
                                          std::string& error) {
  RelaySelection selection;
  if (words.empty()) {
    error = "name the relays: numbers 1-16, ranges like 3-6, or all";
    return std::nullopt;
  }
  if (words.size() == 1 && words.front() == "all") {
    selection.all = true;
    return selection;
  }
  for (const std::string& word : words) {
    // Without a dash, `dash` is npos and substr takes the whole word, so "5" becomes the range 5
    // to 5. "3-" leaves an empty second half and "3-4-5" leaves "4-5"; ParseRelayNumber refuses
    // both. "6-3" fails because it runs backwards.
    const std::size_t dash = word.find('-');
    const std::optional<int> first = ParseRelayNumber(std::string_view(word).substr(0, dash));
    const std::optional<int> last =
        dash == std::string::npos ? first : ParseRelayNumber(std::string_view(word).substr(dash + 1));
    if (!first || !last || *last < *first) {
      error = "not a relay or a range of relays: " + word + " (relays are 1-16)";
      return std::nullopt;
    }
    // The first mention of a relay sets its place: "3-5", "4", "1" gives 3, 4, 5, 1.
    for (int relay = *first; relay <= *last; ++relay) {
      if (std::find(selection.relays.begin(), selection.relays.end(), relay) ==
          selection.relays.end()) {
        selection.relays.push_back(relay);
      }
    }
  }
  return selection;
}

std::optional<relay::RelayStates> ParseState(std::string_view text) {
  relay::RelayStates states{};
  if (text == "none") return states;
  // Hex can be tried first without hiding a list: a lone relay number has at most two digits, and
  // a longer list has commas, which are not hex digits.
  if (const std::optional<relay::RelayStates> hex = ParseHexStates(text)) return hex;
  std::size_t start = 0;
  // The <= is what refuses empty text and a trailing comma. For "1," the second round starts at 2,
  // the size, and finds an empty piece. After a last piece without a comma, `start` is size + 1
  // and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::optional<int> relay = ParseRelayNumber(text.substr(start, comma - start));
    if (!relay) return std::nullopt;
    states[Index(*relay)] = true;
    start = comma + 1;
  }
  return states;
}

StatePlan PlanStates(const relay::RelayStates& after, const std::optional<relay::RelayStates>& before,
                     bool allOnAllowed) {
  StatePlan plan;
  const auto everyRelay = [&](bool on) {
    return std::all_of(after.begin(), after.end(), [on](bool state) { return state == on; });
  };
  if (!before) {
    // Nothing is known of the relays, so any of them may be on (or off) now
    // and after: an all-command is glitch-free only as the whole target.
    if (everyRelay(false)) {
      plan.startAll = false;
    } else if (allOnAllowed && everyRelay(true)) {
      plan.startAll = true;
    } else {
      for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
        (after[Index(relay)] ? plan.ons : plan.offs).push_back(relay);
      }
    }
    return plan;
  }
  // Candidates: relay by relay; "off//" then the relays on after; "on//"
  // then the relays off after.
  std::size_t direct = 0;
  std::size_t onAfter = 0;
  bool onThroughout = false;
  bool offThroughout = false;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const bool was = (*before)[Index(relay)];
    const bool will = after[Index(relay)];
    direct += was != will ? 1 : 0;
    onAfter += will ? 1 : 0;
    onThroughout = onThroughout || (was && will);
    offThroughout = offThroughout || (!was && !will);
  }
  const std::size_t offAfter = relay::kRelayCount - onAfter;
  std::size_t best = direct;
  // Strictly fewer, so relay by relay wins a tie. From relays 1, 2 and 3 on to relay 4 alone,
  // `direct` is 4, while all off and then relay 4 makes 2.
  if (!onThroughout && 1 + onAfter < best) {
    best = 1 + onAfter;
    plan.startAll = false;
  }
  // Compared with `best`, which may already be the cost of starting with all off. Both starts are
  // possible only when all relays change: with ten of sixteen on afterwards, all off first costs
  // 11 commands and all on first 7.
  if (allOnAllowed && !offThroughout && 1 + offAfter < best) plan.startAll = true;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    // After an all-command the relays stand where it put them, not where `before` had them, so the
    // difference is taken from there.
    const bool from = plan.startAll ? *plan.startAll : (*before)[Index(relay)];
    const bool to = after[Index(relay)];
    if (from != to) (to ? plan.ons : plan.offs).push_back(relay);
  }
  return plan;
}

std::vector<std::string> PlanCommands(const relay::RelayStates& target,
                                      const std::optional<relay::RelayStates>& current) {
  const StatePlan plan = PlanStates(target, current, true);
  std::vector<std::string> commands;
  if (plan.startAll) commands.emplace_back(*plan.startAll ? relay::kAllOnCommand : relay::kAllOffCommand);
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    if (std::find(plan.ons.begin(), plan.ons.end(), relay) != plan.ons.end()) {
      commands.push_back(relay::RelayOnCommand(relay));
    } else if (std::find(plan.offs.begin(), plan.offs.end(), relay) != plan.offs.end()) {
      commands.push_back(relay::RelayOffCommand(relay));
    }
  }
  return commands;
}

}  // namespace relay
