/*
 * Builds one Several command from a scene, a group or a JSON request, and works out a group's
 * state from its relays' states. ParseSeveral resolves each listed relay through RelayOf and
 * returns at the first problem, so a request is taken whole or not at all. Relay numbers start at
 * 1, while the arrays of names and states are indexed from 0.
 */
#include "several_request.h"

#include "board_config.h"
#include "log_text.h"
#include "relay_words.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace serve {

// A number is tried before the names, so a configured name that reads as a relay number is not
// reached by that word. When two names fold to the same text, the lower relay wins.
std::optional<int> RelayOf(const RelayNames& names, const std::string& word) {
  if (const std::optional<int> number = relay::ParseRelayNumber(word)) return number;
  // A word of digits that is no relay is not taken for a name.
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && relay::FoldedRelayName(names[i]) == relay::FoldedRelayName(word)) {
      return static_cast<int>(i + 1);
    }
  }
  return std::nullopt;
}

Command SceneCommand(const relay::Scene& scene) {
  Command command;
  command.action = Command::Action::Several;
  for (const int relay : scene.on) command.several.emplace_back(relay, Command::Action::On);
  for (const int relay : scene.off) command.several.emplace_back(relay, Command::Action::Off);
  command.label = "scene " + scene.name;
  return command;
}

Command GroupCommand(const relay::RelayGroup& group, bool on) {
  Command command;
  command.action = Command::Action::Several;
  for (const int relay : group.relays) command.several.emplace_back(relay, on ? Command::Action::On : Command::Action::Off);
  command.label = "group " + group.name;
  return command;
}

std::optional<bool> GroupOn(const relay::RelayGroup& group,
                            const std::array<std::optional<bool>, relay::kRelayCount>& on) {
  // The loop goes on past a relay that is off, since a later one whose state is not known must
  // still make the answer nothing. A group without relays counts as on.
  bool all = true;
  for (const int relay : group.relays) {
    const std::optional<bool>& state = on[static_cast<std::size_t>(relay - 1)];
    if (!state) return std::nullopt;
    all = all && *state;
  }
  return all;
}

std::optional<Command> ParseSeveral(std::string_view text, const RelayNames& names, std::string& error,
                                    bool& unknownRelay) {
  unknownRelay = false;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check turns into an error.
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  Command command;
  command.action = Command::Action::Several;
  // Found out before the loop, so that "state" beside another key is refused whichever of them the
  // loop meets first.
  const bool hasState = body.contains("state");
  for (const auto& [key, value] : body.items()) {
    if (key == "state") {
      const std::optional<relay::RelayStates> states =
          value.is_string() ? relay::ParseHexStates(value.get<std::string>()) : std::nullopt;
      if (!states) {
        error = "state: four hex digits as the board answers, such as \"8101\"";
        return std::nullopt;
      }
      command.exact = *states;
      continue;
    }
    // An unknown key also falls through to Toggle here; the check below must refuse it before the
    // action is used.
    const Command::Action action = key == "on"    ? Command::Action::On
                                   : key == "off" ? Command::Action::Off
                                                  : Command::Action::Toggle;
    if ((key != "on" && key != "off" && key != "toggle") || hasState) {
      error = hasState ? "\"state\" goes alone" : "unknown key \"" + key + "\": on, off, toggle or state";
      return std::nullopt;
    }
    if (!value.is_array()) {
      error = key + ": a list of relays, such as [1, \"Pump\"]";
      return std::nullopt;
    }
    for (const nlohmann::json& item : value) {
      // The number as given, never cut to fit: 4294967297 is no relay 1.
      const std::string word = item.is_number_unsigned() ? std::to_string(item.get<std::uint64_t>())
                               : item.is_string()        ? item.get<std::string>()
                                                         : std::string();
      // Negative numbers, fractions, booleans and nested values all left the word empty, so they
      // end here as malformed, with unknownRelay still false.
      if (word.empty()) {
        error = key + ": a relay is a number or a name";
        return std::nullopt;
      }
      const std::optional<int> relay = RelayOf(names, word);
      if (!relay) {
        unknownRelay = true;
        error = "no relay " + Shown(word);
        return std::nullopt;
      }
      // Resolved numbers are compared across all the lists, so {"on": [3], "off": ["Pump"]} is
      // refused when Pump is relay 3.
      const bool twice = std::any_of(command.several.begin(), command.several.end(),
                                     [&](const auto& s) { return s.first == *relay; });
      if (twice) {
        error = "relay " + std::to_string(*relay) + " is asked for twice";
        return std::nullopt;
      }
      command.several.emplace_back(*relay, action);
    }
  }
  // Reached by {} and by lists that are all empty, such as {"on": []}.
  if (!command.exact && command.several.empty()) {
    error = "nothing to switch: give on, off, toggle or state";
    return std::nullopt;
  }
  return command;
}

}  // namespace serve
