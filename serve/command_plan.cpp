/*
 * Works out from a command, the states held and the board's rules which relays are asked for and
 * what request would switch them, with pulses and whole-board commands returning early and the
 * rest going through one list of relay-action pairs.
 */
#include "command_plan.h"

#include <algorithm>

namespace serve {

CommandPlan PlanCommand(const Command& command, const std::optional<relay::RelayStates>& holds,
                        const relay::BoardRules& rules) {
  using Action = Command::Action;
  CommandPlan plan;
  if (command.action == Action::Pulse) {
    plan.pulse = command.length ? command.length : rules.pulse[static_cast<std::size_t>(command.relay - 1)];
    plan.asked = {{command.relay, true}};
    plan.request = relay::SwitchRequest::Relay(command.relay, true);
    // Neither the command nor the rules gave a length; asked and request stay filled in.
    if (!plan.pulse) plan.outcome = CommandPlan::Outcome::Invalid;
    return plan;
  }
  if (command.all) {
    const bool on = command.action == Action::On;
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) plan.asked.emplace_back(relay, on);
    plan.request = relay::SwitchRequest::All(on);
    plan.withStates = false;
    return plan;
  }
  std::vector<std::pair<int, Action>> actions = command.several;
  if (command.action != Action::Several) actions = {{command.relay, command.action}};
  const bool toggles =
      std::any_of(actions.begin(), actions.end(), [](const auto& a) { return a.second == Action::Toggle; });
  // Must come before the loop below, which reads holds unchecked for a Toggle.
  if (toggles && !holds) {
    plan.outcome = CommandPlan::Outcome::NeedStates;
    return plan;
  }
  if (command.exact) {
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      plan.asked.emplace_back(relay, (*command.exact)[static_cast<std::size_t>(relay - 1)]);
    }
  }
  // A Toggle becomes a fixed target here: relay 3 held on is asked for as {3, false}.
  for (const auto& [relay, action] : actions) {
    plan.asked.emplace_back(relay, action == Action::Toggle ? !(*holds)[static_cast<std::size_t>(relay - 1)]
                                                            : action == Action::On);
  }
  plan.request = command.exact ? relay::SwitchRequest::Exact(*command.exact) : relay::SwitchRequest::Relays(plan.asked);
  return plan;
}

}  // namespace serve
