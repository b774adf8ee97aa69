/*
 * Checks a command's arguments and turns them into a Request, or into the Outcome that says why
 * not, without touching a port. Words pass through in steps: configured relay and group names
 * become numbers, relay::ParseRelays reads those, and for set and on the board's rules may then
 * refuse the result. Errors about relay words get a hint listing the names that would have worked.
 * SwitchRequestFor gives the rules a selection in the form they take.
 */
#include "request.h"

namespace relayctl {
namespace {

// Relays named by their configured names (whatever the letter case) become
// their numbers; with `groups`, a group's name its relays' numbers.
std::vector<std::string> WithRelayNumbers(const std::vector<std::string>& words,
                                          const relay::BoardSettings* settings, bool groups) {
  // With no configured board there are no names to replace, and the words go on as typed.
  if (settings == nullptr) return words;
  std::vector<std::string> numbered;
  for (const std::string& word : words) {
    // A group stands for its relays where several relays may be named.
    if (const relay::RelayGroup* group = groups ? settings->GroupNamed(word) : nullptr) {
      // With a group Lights of relays 2 and 3, "Lights 5" becomes 2, 3, 5. The group is looked up
      // first, so its name wins over a relay's of the same name.
      for (const int relay : group->relays) numbered.push_back(std::to_string(relay));
      continue;
    }
    // The word is kept unless a name matches, so numbers get through and an unknown name is left
    // for ParseRelays to reject.
    numbered.push_back(word);
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const std::string& name = settings->relays[static_cast<std::size_t>(relay - 1)].name;
      if (!name.empty() && relay::FoldedRelayName(name) == relay::FoldedRelayName(word)) {
        numbered.back() = std::to_string(relay);
      }
    }
  }
  return numbered;
}

// RELAY [DURATION]: one relay, and a length of its own or its configured one.
std::optional<PulseAsked> ReadPulse(const std::vector<std::string>& args, const relay::BoardSettings* settings,
                                    std::string& error) {
  // With 2s configured for relay 5, "pulse 5" gives relay 5, 2s and given false; "pulse 5 500ms"
  // gives 500ms and given true, the typed length winning over the configured one.
  if (args.empty() || args.size() > 2) {
    error = "pulse takes a relay and, unless one is configured, a length: pulse 5 500ms";
    return std::nullopt;
  }
  const auto selection = relay::ParseRelays({args[0]}, error);
  if (!selection) return std::nullopt;
  // One word can be valid and still not select exactly one relay.
  if (selection->all || selection->relays.size() != 1) {
    error = "pulse takes one relay";
    return std::nullopt;
  }
  PulseAsked pulse{selection->relays.front(), {}, false};
  const std::optional<relay::Duration> configured =
      settings != nullptr ? settings->Rules().pulse[static_cast<std::size_t>(pulse.relay - 1)] : std::nullopt;
  if (args.size() == 2) {
    const std::optional<relay::Duration> length = relay::ParseDuration(args[1]);
    // Zero parses as a length, but a pulse of no time is refused, with the same message as a word
    // that is no length.
    if (!length || length->count() == 0) {
      error = "not a length: " + args[1] + " (a whole number with ms, s, m or h, such as 500ms)";
      return std::nullopt;
    }
    pulse.length = *length;
    pulse.given = true;
  } else if (configured) {
    pulse.length = *configured;
  } else {
    const std::string relay = std::to_string(pulse.relay);
    const std::string board = settings != nullptr ? settings->name : "NAME";
    error = "relay " + relay + " has no configured pulse length: give one (pulse " + relay +
            " 500ms), or set pulse in [board." + board + ".relay." + relay + "] of the configuration";
    return std::nullopt;
  }
  return pulse;
}

// A relay word that is neither a number nor a name: what may be given
// instead, in place of the parser's "(relays are 1-16)".
std::string WithNamesHint(std::string error, const relay::BoardSettings* settings) {
  // Has to match the ending of ParseRelays' error to the letter. If the two differ, the error is
  // returned unchanged and the hint is lost; ReadPulse's own errors pass through that way.
  const std::string plain = " (relays are 1-16)";
  if (!error.ends_with(plain)) return error;
  error.resize(error.size() - plain.size());
  if (settings == nullptr) return error + " (relays are 1-16, or their names where the configuration names them)";
  // Builds a list such as "1 Pump, 5 Garage door", leaving out relays without a name.
  std::string names;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const std::string& name = settings->relays[static_cast<std::size_t>(relay - 1)].name;
    if (!name.empty()) names += (names.empty() ? "" : ", ") + std::to_string(relay) + " " + name;
  }
  std::string groups;
  for (const relay::RelayGroup& group : settings->groups) groups += (groups.empty() ? "" : ", ") + group.name;
  if (names.empty() && groups.empty()) {
    return error + " (relays are 1-16; the configuration names none of board " + settings->name + "'s)";
  }
  return error + " (relays are 1-16" + (names.empty() ? "" : ", or by name: " + names) +
         (groups.empty() ? "" : "; groups: " + groups) + ")";
}

}  // namespace

// Relays 3 and 5 with `on` true become the pairs (3, true) and (5, true); a selection of all has
// its own form and its list is not read.
relay::SwitchRequest SwitchRequestFor(const relay::RelaySelection& selection, bool on) {
  if (selection.all) return relay::SwitchRequest::All(on);
  std::vector<std::pair<int, bool>> relays;
  for (const int relay : selection.relays) relays.emplace_back(relay, on);
  return relay::SwitchRequest::Relays(relays);
}

// The caller must look for an Outcome before taking the Request. `settings` may be null, for a
// port or board the configuration does not name; `configPath` only serves the messages.
std::variant<Request, Outcome> ReadRequest(const CommandLine& line, const relay::BoardSettings* settings,
                                           const std::string& configPath) {
  Request request;
  request.command = line.command;
  // Without a configured board, default rules stand in, so the checks below need no null test.
  const relay::BoardRules rules = settings != nullptr ? settings->Rules() : relay::BoardRules{};
  const auto usage = [](std::string what) { return Failed(Cause::Usage, std::move(what)); };
  std::string error;
  switch (line.command) {
    case Command::Set: {
      if (line.arguments.size() != 1) return usage("set takes one state, such as 8101 or 1,3,16");
      const auto target = relay::ParseState(line.arguments.front());
      if (!target) return usage("not a state: " + line.arguments.front() + " (8101, 1,3,16 or none)");
      request.state = *target;
      // set gives the state of the whole board, so the rules are asked about exactly that state,
      // not about single relays.
      const std::string refusal = relay::Refusal(rules, relay::SwitchRequest::Exact(*target));
      if (!refusal.empty()) return Failed(Cause::Refused, refusal);
      return request;
    }
    case Command::Pulse: {
      // Groups are not expanded here, since a pulse takes one relay; a group's name stays a word
      // for ParseRelays to judge.
      const auto pulse = ReadPulse(WithRelayNumbers(line.arguments, settings, false), settings, error);
      if (!pulse) return usage(WithNamesHint(error, settings));
      request.pulse = *pulse;
      return request;
    }
    case Command::Scene:
      if (line.arguments.size() != 1) return usage("scene takes one name, a scene of the configuration's");
      request.scene = line.arguments.front();
      // A board this configuration does not name may have its scenes in a
      // serve's; one it names has them here.
      if (settings != nullptr && settings->SceneNamed(request.scene) == nullptr) {
        return usage("no scene " + request.scene + " on the board " + settings->name + " in " + configPath);
      }
      return request;
    case Command::On:
    case Command::Off:
    case Command::Toggle: {
      const auto selection = relay::ParseRelays(WithRelayNumbers(line.arguments, settings, true), error);
      if (!selection) return usage(WithNamesHint(error, settings));
      request.relays = *selection;
      // Only on is put to the rules here. What a toggle switches on depends on the board's present
      // states, which are not known yet.
      if (line.command == Command::On) {
        const std::string refusal = relay::Refusal(rules, SwitchRequestFor(*selection, true));
        if (!refusal.empty()) return Failed(Cause::Refused, refusal);
      }
      return request;
    }
    // No arguments are read for these: the request carries the command alone.
    case Command::List:
    case Command::Status:
    case Command::History:
    case Command::Schedule:
      break;
  }
  return request;
}

}  // namespace relayctl
