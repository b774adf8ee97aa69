#include "board_rules.h"

#include "relay_arguments.h"

#include <algorithm>
#include <tuple>
#include <utility>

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

// The whole state a request for several relays leaves on a board holding
// `current`: the relays as asked, and the others of the groups of relays that
// go on switched off.
RelayStates StateAfter(const BoardRules& rules, const SwitchRequest& request, const RelayStates& current) {
  const Wanted wanted = WantedBy(request);
  RelayStates after = current;
  for (int relay = 1; relay <= kRelayCount; ++relay) {
    if (wanted[Index(relay)].has_value()) {
      after[Index(relay)] = *wanted[Index(relay)];
      continue;
    }
    const Interlock* group = rules.GroupOf(relay);
    if (group == nullptr) continue;
    const bool mateGoesOn = std::any_of(group->relays.begin(), group->relays.end(), [&](int mate) {
      return mate != relay && wanted[Index(mate)].value_or(false);
    });
    if (mateGoesOn) after[Index(relay)] = false;
  }
  return after;
}

// The steps of a plan for several relays in the order they were asked for:
// an all-command first; on an interlocked board every off before every on
// (the dead time before the first on), the relays not asked for (others of a
// group) after those asked for.
std::vector<Step> InAskedOrder(std::vector<Step> steps, const SwitchRequest& request, bool interlocked) {
  const auto key = [&](const Step& step) {
    const std::optional<CommandEffect> effect = EffectOf(step.command);
    if (!effect || effect->relay == 0) return std::tuple{0, 0, 0};
    const auto asked = std::find_if(request.relays.begin(), request.relays.end(),
                                    [&](const auto& relay) { return relay.first == effect->relay; });
    const int position = asked == request.relays.end() ? kRelayCount + effect->relay
                                                       : static_cast<int>(asked - request.relays.begin());
    return std::tuple{1, interlocked && effect->on ? 1 : 0, position};
  };
  Duration pause{0};
  for (Step& step : steps) pause = std::max(pause, std::exchange(step.pauseBefore, Duration(0)));
  std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) { return key(a) < key(b); });
  const auto firstOn = std::find_if(steps.begin(), steps.end(), [](const Step& step) {
    const std::optional<CommandEffect> effect = EffectOf(step.command);
    return effect && effect->relay != 0 && effect->on;
  });
  if (firstOn != steps.end()) firstOn->pauseBefore = pause;
  return steps;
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
  // Several relays with the board's states known: planned as the whole state
  // they leave, so a relay already as asked gets no command.
  if (request.kind == SwitchRequest::Kind::Relays && request.relays.size() > 1 && current) {
    return InAskedOrder(PlanSwitch(rules, SwitchRequest::Exact(StateAfter(rules, request, *current)), current),
                        request, !rules.interlocks.empty());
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
