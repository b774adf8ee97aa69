#include "held_board.h"

#include "deadline_wait.h"
#include "ending.h"

#include <algorithm>
#include <cstring>

namespace relayctl {
namespace {

std::vector<int> AllRelays() {
  std::vector<int> all;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) all.push_back(relay);
  return all;
}

}  // namespace

HeldBoard::HeldBoard(relay::BoardSession& board, const CommandLine& options, const relay::BoardSettings* settings)
    : board_(board), options_(options), settings_(settings) {}

OutputBoard HeldBoard::Output() const {
  OutputBoard output{board_.PortName(), board_.Device(), std::nullopt};
  if (settings_ != nullptr) {
    output.names.emplace();
    for (std::size_t i = 0; i < output.names->size(); ++i) (*output.names)[i] = settings_->relays[i].name;
  }
  return output;
}

Outcome HeldBoard::Shown(Cause cause, std::string message, const relay::RelayStates& states) const {
  return {cause, std::move(message), states, Output(), false, {}};
}

// Asks the board, once more after a missed answer. A board that did not
// answer is NoAnswer; a port that failed under the query is Port.
std::optional<relay::RelayStates> HeldBoard::Ask(Outcome& failure) {
  const relay::AskResult asked = board_.Ask(2);
  if (asked.answered()) return asked.states;
  if (asked.outcome == relay::AskOutcome::NoAnswer) board_.RecordError(relay::LinkStep::NoAnswer);
  failure = Failed(asked.outcome == relay::AskOutcome::NoAnswer ? Cause::NoAnswer : Cause::Port,
                   board_.DescribeFailure());
  return std::nullopt;
}

// Knowing the board's states first can save commands; a board that does not
// answer is switched from scratch. Not asked with --no-verify.
std::optional<relay::RelayStates> HeldBoard::StatesIfVerifying() {
  if (!options_.verify) return std::nullopt;
  const relay::AskResult asked = board_.Ask(2);
  return asked.answered() ? std::optional(asked.states) : std::nullopt;
}

// The port failed under a command: the reason, the command, and the ones the
// port took before it (those may have switched relays).
Outcome HeldBoard::NotTaken(const std::vector<std::string>& commands, std::size_t sent) const {
  std::string before;
  for (std::size_t i = 0; i < sent; ++i) before += " " + commands[i];
  return Failed(Cause::Port, board_.DescribeFailure() + " at " + commands[sent] + "; " +
                                 (sent == 0 ? "nothing sent before it" : "sent before it:" + before));
}

// Asks the board, unless told not to, and compares the relays in `checked`
// with `wanted`.
Outcome HeldBoard::Verify(const relay::RelayStates& wanted, const std::vector<int>& checked) {
  if (!options_.verify) return NotVerified();
  Outcome failure;
  const std::optional<relay::RelayStates> now = Ask(failure);
  if (!now) return failure;
  for (const int relay : checked) {
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    if ((*now)[i] != wanted[i]) {
      return Shown(Cause::OtherState,
                   board_.Described() + ": asked for " + relay::StatesText(wanted) + ", the board reports " +
                       relay::StatesText(*now),
                   *now);
    }
  }
  return Shown(Cause::Done, "", *now);
}

// The note for the relays the rules switched off on the way (not among
// `checked`), each with the relay of its interlock that `wanted` on. Where
// the states before are known, an all-off counts for the relays it found
// on; else the commands of single relays alone.
std::string HeldBoard::PartnersNote(const std::vector<std::string>& commands, const std::vector<int>& checked,
                                    const relay::RelayStates& wanted,
                                    const std::optional<relay::RelayStates>& before) const {
  std::vector<int> switchedOff;
  std::optional<relay::RelayStates> along = before;
  for (const std::string& command : commands) {
    const std::optional<relay::CommandEffect> effect = relay::EffectOf(command);
    if (!effect) continue;
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const std::size_t i = static_cast<std::size_t>(relay - 1);
      // Known to be off already: not switched off by it.
      const bool hit = (effect->relay == relay || effect->relay == 0) && (along ? (*along)[i] : effect->relay == relay);
      if (!hit || effect->on || std::find(checked.begin(), checked.end(), relay) != checked.end() ||
          std::find(switchedOff.begin(), switchedOff.end(), relay) != switchedOff.end()) {
        continue;
      }
      switchedOff.push_back(relay);
    }
    if (along) relay::ApplyEffect(*along, command);
  }
  relay::RelayStates on{};
  for (const int relay : checked) on[static_cast<std::size_t>(relay - 1)] = wanted[static_cast<std::size_t>(relay - 1)];
  std::vector<std::vector<int>> interlocks;
  for (const relay::Interlock& interlock : board_.Rules().interlocks) interlocks.push_back(interlock.relays);
  return SwitchedOffFirstNote(switchedOff, on, interlocks);
}

// Carries `request` out under the board's rules, then verifies.
Outcome HeldBoard::ApplyAndVerify(const relay::SwitchRequest& request, const relay::RelayStates& wanted,
                                  const std::vector<int>& checked, const std::optional<relay::RelayStates>& current) {
  const relay::ApplyResult applied = board_.Apply(request, current);
  if (applied.refused()) return Failed(Cause::Refused, applied.refusal);
  if (!applied.switched.complete) return NotTaken(applied.commands, applied.switched.sent);
  Outcome outcome = Verify(wanted, checked);
  outcome.note = PartnersNote(applied.commands, checked, wanted, current);
  return outcome;
}

Outcome HeldBoard::Status() {
  Outcome failure;
  const std::optional<relay::RelayStates> states = Ask(failure);
  return states ? Shown(Cause::Done, "", *states) : failure;
}

Outcome HeldBoard::Switch(const relay::RelaySelection& relays, bool on) {
  relay::RelayStates wanted{};
  const std::vector<int> checked = relays.all ? AllRelays() : relays.relays;
  for (const int relay : checked) wanted[static_cast<std::size_t>(relay - 1)] = on;
  return ApplyAndVerify(SwitchRequestFor(relays, on), wanted, checked, std::nullopt);
}

Outcome HeldBoard::Set(const relay::RelayStates& state) {
  return ApplyAndVerify(relay::SwitchRequest::Exact(state), state, AllRelays(), StatesIfVerifying());
}

Outcome HeldBoard::Toggle(const relay::RelaySelection& relays) {
  Outcome failure;
  const std::optional<relay::RelayStates> current = Ask(failure);
  if (!current) return failure;
  relay::RelayStates wanted = *current;
  const std::vector<int> checked = relays.all ? AllRelays() : relays.relays;
  std::vector<std::pair<int, bool>> changes;
  for (const int relay : checked) {
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    wanted[i] = !wanted[i];
    changes.emplace_back(relay, wanted[i]);
  }
  return ApplyAndVerify(relay::SwitchRequest::Relays(changes), wanted, checked, current);
}

// The scene's relays on and off; the board is asked first, so that what is
// verified afterwards is the board with only those changed.
Outcome HeldBoard::Scene(const std::string& name) {
  const relay::Scene* scene = settings_ != nullptr ? settings_->SceneNamed(name) : nullptr;
  if (scene == nullptr) return Failed(Cause::Usage, "no scene " + name + ": the configuration names no board at this port");
  const std::optional<relay::RelayStates> current = StatesIfVerifying();
  relay::RelayStates wanted = current.value_or(relay::RelayStates{});
  std::vector<std::pair<int, bool>> changes;
  std::vector<int> checked;
  for (const auto& [relays, on] : {std::pair{&scene->on, true}, std::pair{&scene->off, false}}) {
    for (const int relay : *relays) {
      wanted[static_cast<std::size_t>(relay - 1)] = on;
      changes.emplace_back(relay, on);
      checked.push_back(relay);
    }
  }
  return ApplyAndVerify(relay::SwitchRequest::Relays(changes), wanted, checked, current);
}

// On, the wait, off (also at an ending signal, which `endedBy` then names),
// then the check that it is off.
Outcome HeldBoard::Pulse(const PulseAsked& pulse, int& endedBy) {
  const auto started = relay::BoardSession::Clock::now();
  const relay::ApplyResult applied = board_.StartPulse(pulse.relay, pulse.length);
  if (applied.refused()) return Failed(Cause::Refused, applied.refusal);
  if (!applied.switched.complete) return NotTaken(applied.commands, applied.switched.sent);
  const DeadlineWait wait = WaitForDeadline(board_);
  const std::string relay = std::to_string(pulse.relay);
  std::vector<relay::Expiry> offs;
  std::string said;  // why it ended other than on time
  switch (wait.outcome) {
    case DeadlineWait::Outcome::Lost:
      return Failed(Cause::Port,
                    board_.DescribeFailure() + " during the pulse of relay " + relay + ": it may still be on");
    case DeadlineWait::Outcome::Failed:
      said = std::string("cannot wait for the end of the pulse: ") + std::strerror(wait.error) +
             "; switching relay " + relay + " off now";
      offs = board_.EndPulses();
      break;
    case DeadlineWait::Outcome::Signal: {
      endedBy = wait.signal;
      offs = board_.EndPulses();
      const auto lasted =
          std::chrono::duration_cast<std::chrono::milliseconds>(relay::BoardSession::Clock::now() - started);
      said = EndingName(wait.signal) + ": the pulse of relay " + relay + " cut short after " +
             std::to_string(lasted.count()) + " ms";
      break;
    }
    case DeadlineWait::Outcome::Due:
      offs = board_.RunDue();
      break;
  }
  // Said at once: what follows may take a while, or fail on its own.
  if (!said.empty()) Report(options_, Failed(Cause::Done, said));
  for (const relay::Expiry& off : offs) {
    if (!off.sent) {
      return Failed(Cause::Port, board_.DescribeFailure() + ": relay " + std::to_string(off.relay) +
                                     " may still be on: the port did not take " + relay::RelayOffCommand(off.relay));
    }
  }
  if (wait.outcome == DeadlineWait::Outcome::Failed) return Failed(Cause::Port, "");
  Outcome outcome = Verify(relay::RelayStates{}, {pulse.relay});
  relay::RelayStates on{};
  on[static_cast<std::size_t>(pulse.relay - 1)] = true;
  outcome.note = PartnersNote(applied.commands, {pulse.relay}, on, std::nullopt);
  return outcome;
}

}  // namespace relayctl
