// What a front-end's command comes to on the board, worked out before
// anything is sent: the relays as asked (a toggle's from the states the
// board holds), and the switching request or the pulse the board session
// carries out under the board's rules. Pure: the worker asks the board
// first when a toggle needs its states.
#pragma once

#include "board_rules.h"
#include "command.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace serve {

struct CommandPlan {
  enum class Outcome {
    Ready,       // `request` (or the pulse) is to be carried out
    NeedStates,  // a toggle, and the board's states are not known
    Invalid,     // a pulse without a length of its own or a configured one
  };
  Outcome outcome = Outcome::Ready;
  std::vector<std::pair<int, bool>> asked;  // the relays as asked, in order
  relay::SwitchRequest request;             // also for a pulse: its relay on
  // Whether `request` takes the board's states (an all-command does not).
  bool withStates = true;
  std::optional<relay::Duration> pulse;     // a pulse's length
};

// `holds`: what the board holds now, when known; `rules`: the board's, for
// each relay's configured pulse length.
CommandPlan PlanCommand(const Command& command, const std::optional<relay::RelayStates>& holds,
                        const relay::BoardRules& rules);

}  // namespace serve
