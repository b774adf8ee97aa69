#include "board_rules.h"

#include "relay_arguments.h"

#include <algorithm>

namespace relay {
namespace {

std::size_t Index(int relay) { return static_cast<std::size_t>(relay - 1); }

// Each relay's wanted state (nothing: left as it is).
using Wanted = std::array<std::optional<bool>, kRelayCount>;

Wanted WantedBy(const SwitchRequest& request) {
  Wanted wanted;
  switch (request.kind) {
    case SwitchRequest::Kind::Relays:
      for (const auto& [relay, on] : request.relays) wanted[Index(relay)] = on;
      break;
    case SwitchRequest::Kind::All:
      wanted.fill(request.on);
      break;
    case SwitchRequest::Kind::Exact:
      for (int relay = 1; relay <= kRelayCount; ++relay) wanted[Index(relay)] = request.target[Index(relay)];
      break;
  }
  return wanted;
}

}  // namespace

std::string NumbersText(const std::vector<int>& relays) {
  std::string text;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (i > 0) text += i + 1 == relays.size() ? " and " : ", ";
    text += std::to_string(relays[i]);
  }
  return text;
}

const Interlock* BoardRules::GroupOf(int relay) const {
  for (const Interlock& group : interlocks) {
    if (std::find(group.relays.begin(), group.relays.end(), relay) != group.relays.end()) return &group;
  }
  return nullptr;
}

std::string Refusal(const BoardRules& rules, const SwitchRequest& request) {
  if (!rules.unknown.empty()) {
    const Wanted wanted = WantedBy(request);
    const bool switchesOn = std::any_of(wanted.begin(), wanted.end(), [](const auto& on) { return on.value_or(false); });
    if (switchesOn) return "nothing is switched on while the interlocks are not known (" + rules.unknown + ")";
  }
  if (rules.interlocks.empty()) return {};
  if (request.kind == SwitchRequest::Kind::All) {
    if (!request.on) return {};
    return "all on is refused: relays " + NumbersText(rules.interlocks.front().relays) +
           " are interlocked (at most one of them may be on)";
  }
  const Wanted wanted = WantedBy(request);
  for (const Interlock& group : rules.interlocks) {
    std::vector<int> on;
    for (const int relay : group.relays) {
      if (wanted[Index(relay)].value_or(false)) on.push_back(relay);
    }
    if (on.size() > 1) {
      return "relays " + NumbersText(on) + " are interlocked: at most one of them may be on";
    }
  }
  return {};
}

bool NeedsStates(const BoardRules& rules, const SwitchRequest& request) {
  if (request.kind == SwitchRequest::Kind::All) return false;
  const Wanted wanted = WantedBy(request);
  for (int relay = 1; relay <= kRelayCount; ++relay) {
    if (wanted[Index(relay)].value_or(false) && rules.GroupOf(relay) != nullptr) return true;
  }
  return false;
}

std::vector<Step> PlanSwitch(const BoardRules& rules, const SwitchRequest& request,
                             const std::optional<RelayStates>& current) {
  std::vector<Step> steps;
  const auto add = [&steps](std::string command) { steps.push_back({Duration(0), std::move(command)}); };
  if (request.kind == SwitchRequest::Kind::All) {
    add(std::string(request.on ? kAllOnCommand : kAllOffCommand));
    return steps;
  }
  if (rules.interlocks.empty()) {
    if (request.kind == SwitchRequest::Kind::Exact) {
      for (std::string& command : relay::PlanCommands(request.target, current)) add(std::move(command));
    } else {
      for (const auto& [relay, on] : request.relays) add(on ? RelayOnCommand(relay) : RelayOffCommand(relay));
    }
    return steps;
  }

  // Whether a relay was, or may have been, on before the plan.
  const auto mayBeOn = [&current](int relay) { return !current || (*current)[Index(relay)]; };
  const Wanted wanted = WantedBy(request);
  std::vector<int> offs;
  std::vector<int> ons;
  bool allOff = false;
  if (request.kind == SwitchRequest::Kind::Exact) {
    // Never "on//" on an interlocked board: it would switch a group on.
    relay::StatePlan plan = relay::PlanStates(request.target, current, false);
    allOff = plan.startAll.has_value();
    offs = std::move(plan.offs);
    ons = std::move(plan.ons);
  } else {
    for (const auto& [relay, on] : request.relays) (on ? ons : offs).push_back(relay);
    // The others of the groups of relays that go on.
    for (int relay = 1; relay <= kRelayCount; ++relay) {
      if (wanted[Index(relay)].has_value() || !mayBeOn(relay)) continue;
      const Interlock* group = rules.GroupOf(relay);
      if (group == nullptr) continue;
      const bool mateGoesOn = std::any_of(group->relays.begin(), group->relays.end(), [&](int mate) {
        return mate != relay && wanted[Index(mate)].value_or(false);
      });
      if (mateGoesOn) offs.push_back(relay);
    }
  }

  if (allOff) add(std::string(kAllOffCommand));
  for (const int relay : offs) add(RelayOffCommand(relay));
  Duration pause{0};
  for (const int relay : ons) {
    const Interlock* group = rules.GroupOf(relay);
    if (group == nullptr) continue;
    const bool mateWentOff = std::any_of(group->relays.begin(), group->relays.end(), [&](int mate) {
      if (mate == relay || !mayBeOn(mate)) return false;
      return allOff || std::find(offs.begin(), offs.end(), mate) != offs.end();
    });
    if (mateWentOff) pause = std::max(pause, group->deadTime);
  }
  for (std::size_t i = 0; i < ons.size(); ++i) {
    steps.push_back({i == 0 ? pause : Duration(0), RelayOnCommand(ons[i])});
  }
  return steps;
}

}  // namespace relay
