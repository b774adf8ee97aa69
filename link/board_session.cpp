/*
 * Drives one relay board over a serial link and keeps track of what the board should hold and how
 * long its relays have been on. A request becomes steps in Plan; Advance sends them until a dead
 * time stops it, and ContinuePlan or FinishWaiting takes it up again, with one plan waiting at a
 * time. Commands taken by Send and answers got by Ask update the same records, from which
 * Expected, NextDeadline and RunDue work. The port has to be opened before a command can reach the
 * board.
 */
#include "board_session.h"

#include "link_error.h"
#include "port_names.h"

namespace relay {

namespace {
// Commands remembered since the board's last answer, to tell what it missed.
constexpr std::size_t kMaxTakenKept = 256;
// A device path is opened as COM1 of a mapping of its own, under the same
// checks as any mapped port.
PortMap MapFor(const std::string& port) {
  // The number 1 here and the "COM1" in LinkName belong together: the link looks the device up by
  // that name.
  return IsDevicePath(port) ? PortMap::Single(1, port) : PortMap::ReadCurrent();
}
std::string LinkName(const std::string& port) { return IsDevicePath(port) ? "COM1" : port; }
std::string ShownName(const std::string& port) {
  return IsDevicePath(port) ? port : UserPortName(port);
}
}  // namespace

// Members are initialised in the order they are declared, so port_ has to stay ahead of portName_,
// and own_ ahead of link_, which points into it.
BoardSession::BoardSession(std::string port)
    : port_(std::move(port)),
      portName_(ShownName(port_)),
      own_(std::make_unique<Link>()),
      link_(own_.get()) {}

BoardSession::BoardSession(std::string port, Link& link)
    : port_(std::move(port)), portName_(ShownName(port_)), link_(&link) {}

BoardSession::~BoardSession() {
  if (own_) Close();
}

void BoardSession::SetPort(std::string port) {
  // Another board: nothing is known of what it holds.
  if (port != port_) {
    answered_.reset();
    takenSince_.clear();
  }
  port_ = std::move(port);
  portName_ = ShownName(port_);
}

bool BoardSession::Open() {
  // A loss not yet shown and a plan still waiting belong to the earlier opening; the rest of that
  // plan must not go out on the new one.
  lossUnseen_ = false;
  plan_.reset();
  link_->OpenPort(LinkName(port_).c_str(), MapFor(port_));
  link_->ConfigurePort();
  return link_->PortHeld();
}

void BoardSession::Close() {
  plan_.reset();
  link_->Release();
}

AskResult BoardSession::Ask(int asks) {
  AskResult result;
  for (int ask = 0; ask < asks; ++ask) {
    if (!Held()) return {AskOutcome::NotHeld, {}, std::nullopt, false};
    // Only this query's own answer may be taken: drop whatever was waiting
    // or is still on its way.
    link_->DiscardInput();
    const bool sent = link_->SendCommand(kStateQuery);
    const bool read = link_->ReadReply();
    // Looked at before the send and read results, because a port that has gone can make those fail
    // too, and Gone is the outcome that also gives the port up.
    if (Lost()) {
      DropLost();
      return {AskOutcome::Gone, {}, std::nullopt, false};
    }
    if (!sent) return {AskOutcome::NotSent, {}, std::nullopt, false};
    if (!read) return {AskOutcome::ReadFailed, {}, std::nullopt, false};
    if (link_->ReplyCount >= 2) {
      // Expected() and Explains() have to run before NoteStates, which replaces the previous
      // answer and clears the commands they compare with.
      AskResult answer{AskOutcome::Answered, link_->DecodeRelayStates(), Expected(), false};
      answer.explained = Explains(answer.states);
      NoteStates(answer.states);
      return answer;
    }
    // Only silence leads to another round; a failed send or read returns at once.
    result.outcome = AskOutcome::NoAnswer;
  }
  return result;
}

bool BoardSession::Send(std::string_view command) {
  // Issued even when no port is held (the calls then fail), as a press on
  // the panel after a loss does.
  const bool taken = link_->SendCommand(command);
  if (taken) {
    lastTaken_ = now_();
    NoteCommand(command);
    // Before the first answer there is no state to apply commands to, so none are kept.
    if (answered_) {
      takenSince_.emplace_back(command);
      if (takenSince_.size() > kMaxTakenKept) {
        // The 257th command pushes the oldest into the stored answer. Expected() stays the same,
        // as the effects are still applied in the same order, but Explains can no longer match the
        // state from before that command.
        ApplyEffect(*answered_, takenSince_.front());
        takenSince_.erase(takenSince_.begin());
      }
    }
  }
  link_->ReadReply();
  if (Lost()) DropLost();
  return taken;
}

ApplyResult BoardSession::Apply(const SwitchRequest& request, const std::optional<RelayStates>& current) {
  return FinishWaiting(Begin(request, current));
}

ApplyResult BoardSession::StartPulse(int relay, Duration length) {
  return FinishWaiting(BeginPulse(relay, length));
}

ApplyResult BoardSession::Begin(const SwitchRequest& request, const std::optional<RelayStates>& current) {
  return Plan(request, current, std::nullopt);
}

ApplyResult BoardSession::BeginPulse(int relay, Duration length) {
  return Plan(SwitchRequest::Relay(relay, true), std::nullopt, std::pair{relay, length});
}

ApplyResult BoardSession::FinishWaiting(ApplyResult result) {
  while (result.waiting && plan_) {
    // The full pause is slept even when part of it has already passed, so the dead time is never
    // cut short.
    Platform().Sleep(static_cast<std::uint32_t>(plan_->steps[plan_->next].pauseBefore.count()));
    result = Advance(true);
  }
  return result;
}

ApplyResult BoardSession::Plan(const SwitchRequest& request, const std::optional<RelayStates>& current,
                               std::optional<std::pair<int, Duration>> pulse) {
  // The waiting plan goes first, even if the new request is then refused: plan_ holds only one,
  // and replacing it would leave its remaining steps unsent.
  if (plan_) FinishWaiting(plan_->result);
  ApplyResult result;
  result.refusal = Refusal(rules_, request);
  if (result.refused()) return result;
  std::optional<RelayStates> states = current;
  bool goneUnderQuery = false;
  if (!states && NeedsStates(rules_, request)) {
    const AskResult asked = Ask(2);
    if (asked.answered()) states = asked.states;
    goneUnderQuery = asked.outcome == AskOutcome::Gone;
  }
  std::vector<Step> steps = PlanSwitch(rules_, request, states);
  for (const Step& step : steps) result.commands.push_back(step.command);
  // Gone under the query: its reason stands, and nothing is sent.
  if (goneUnderQuery) return result;
  plan_ = PendingPlan{std::move(result), std::move(steps), 0, {}, pulse};
  return Advance(false);
}

// For steps "5 off" and, after a pause, "6 on", the first call sends 5 off, sets `due` and returns
// waiting with next = 1. The call with pauseServed true then sends 6 on and completes the plan.
ApplyResult BoardSession::Advance(bool pauseServed) {
  PendingPlan& plan = *plan_;
  while (plan.next < plan.steps.size()) {
    const Step& step = plan.steps[plan.next];
    if (step.pauseBefore.count() > 0 && !pauseServed) {
      // Counted from the end of the last command's read window, as a sleep
      // after it would be.
      plan.due = now_() + step.pauseBefore;
      plan.result.waiting = true;
      return plan.result;
    }
    // A served pause covers one step only; a later step with its own pause stops the plan again.
    pauseServed = false;
    plan.result.waiting = false;
    if (!Send(step.command)) {
      // The result is moved out before the reset, since `plan` refers into plan_. `complete` stays
      // false, and `sent` counts the steps taken before this one.
      ApplyResult result = std::move(plan.result);
      plan_.reset();
      return result;
    }
    ++plan.result.switched.sent;
    ++plan.next;
  }
  ApplyResult result = std::move(plan.result);
  result.waiting = false;
  result.switched.complete = true;
  // Counted from when the port took the on command, not from the end of its
  // read window.
  if (plan.pulse) pulseEnds_[static_cast<std::size_t>(plan.pulse->first - 1)] = lastTaken_ + plan.pulse->second;
  plan_.reset();
  return result;
}

std::optional<BoardSession::Clock::time_point> BoardSession::PlanDue() const {
  if (!plan_) return std::nullopt;
  return plan_->due;
}

ApplyResult BoardSession::ContinuePlan() {
  if (!plan_) return {};
  if (now_() < plan_->due) return plan_->result;
  return Advance(true);
}

std::vector<int> BoardSession::Pulsing() const {
  std::vector<int> relays;
  for (int relay = 1; relay <= kRelayCount; ++relay) {
    if (pulseEnds_[static_cast<std::size_t>(relay - 1)]) relays.push_back(relay);
  }
  return relays;
}

std::optional<BoardSession::Clock::time_point> BoardSession::NextDeadline() const {
  if (!Held()) return std::nullopt;
  std::optional<Clock::time_point> next;
  // Keeps the earlier time: a pulse ending at 15 s wins over a relay on since 10 s with a max_on
  // of 60 s, due at 70 s.
  const auto consider = [&next](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
  for (std::size_t i = 0; i < onSince_.size(); ++i) {
    if (pulseEnds_[i]) consider(*pulseEnds_[i]);
    if (onSince_[i] && rules_.maxOn[i]) consider(*onSince_[i] + *rules_.maxOn[i]);
  }
  return next;
}

Expiry BoardSession::SwitchOff(int relay, Expiry::Why why) {
  const std::size_t i = static_cast<std::size_t>(relay - 1);
  Expiry expiry{relay, why, Duration(0), false};
  // Read before the send, because a taken off command clears onSince_ through NoteCommand.
  if (onSince_[i]) expiry.onFor = std::chrono::duration_cast<Duration>(now_() - *onSince_[i]);
  expiry.sent = Send(RelayOffCommand(relay));
  return expiry;
}

std::vector<Expiry> BoardSession::RunDue() {
  std::vector<Expiry> expired;
  const Clock::time_point now = now_();
  // Held() is checked for each relay, since a send may find the port gone. An off command the port
  // did not take leaves the relay's times in place, so it is still due at the next call.
  for (int relay = 1; relay <= kRelayCount && Held(); ++relay) {
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    if (pulseEnds_[i] && *pulseEnds_[i] <= now) {
      expired.push_back(SwitchOff(relay, Expiry::Why::PulseEnded));
    } else if (onSince_[i] && rules_.maxOn[i] && *onSince_[i] + *rules_.maxOn[i] <= now) {
      expired.push_back(SwitchOff(relay, Expiry::Why::MaxOn));
    }
  }
  return expired;
}

std::vector<Expiry> BoardSession::EndPulses() {
  std::vector<Expiry> ended;
  // Pulsing() returns a list of its own, so the loop is not disturbed when the sends clear pulse
  // ends.
  for (const int relay : Pulsing()) ended.push_back(SwitchOff(relay, Expiry::Why::Ending));
  return ended;
}

void BoardSession::NoteCommand(std::string_view command) {
  const Clock::time_point now = now_();
  const auto set = [&](std::size_t i, bool on) {
    if (!on) {
      onSince_[i].reset();
      // A relay switched off early loses its pulse end too, so that end cannot cut short a later
      // switch-on.
      pulseEnds_[i].reset();
    } else if (!onSince_[i]) {
      onSince_[i] = now;
    }
  };
  const std::optional<CommandEffect> effect = EffectOf(command);
  if (!effect) return;
  // Relay 0 stands for all relays; the others are numbered from 1 and stored from index 0.
  if (effect->relay == 0) {
    for (std::size_t i = 0; i < onSince_.size(); ++i) set(i, effect->on);
  } else {
    set(static_cast<std::size_t>(effect->relay - 1), effect->on);
  }
}

std::optional<RelayStates> BoardSession::Expected() const {
  std::optional<RelayStates> expected = answered_;
  if (expected) {
    for (const std::string& command : takenSince_) ApplyEffect(*expected, command);
  }
  return expected;
}

bool BoardSession::Explains(const RelayStates& states) const {
  if (!answered_) return false;
  RelayStates after = *answered_;
  // The unchanged answer counts as well: the board may have missed all the commands. From all off,
  // with 1 on and then 2 on taken, the states none, 1, and 1 with 2 are explained; 2 alone is not.
  if (after == states) return true;
  for (const std::string& command : takenSince_) {
    ApplyEffect(after, command);
    if (after == states) return true;
  }
  return false;
}

void BoardSession::NoteStates(const RelayStates& states) {
  answered_ = states;
  takenSince_.clear();
  const Clock::time_point now = now_();
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The answer outranks the session's own record: a relay found off loses its start and its
    // pulse, and one found on without a start counts from now.
    if (!states[i]) {
      onSince_[i].reset();
      pulseEnds_[i].reset();
    } else if (!onSince_[i]) {
      onSince_[i] = now;
    }
  }
}

bool BoardSession::Lost() { return Held() && link_->HeldPortLost(); }

void BoardSession::DropLost() {
  link_->RecordError(LinkStep::Gone);
  link_->ClosePort();
  lossUnseen_ = true;
}

bool BoardSession::CheckLost() {
  if (!Held()) return false;
  if (!Lost()) {
    Platform().DrainInput(link_->PortHandle, 0, 0);
    // Asked again after the drain, so a loss that shows only then is reported by this call.
    if (!Lost()) return false;
  }
  DropLost();
  return true;
}

int BoardSession::EventDescriptor() {
  return Held() ? Platform().EventDescriptor(link_->PortHandle) : -1;
}

std::string BoardSession::MappedPath() const {
  return MapFor(port_).DevicePath(LinkName(port_)).value_or("");
}

std::string BoardSession::Described() const {
  return DescribePort(portName_, Held() ? Device() : ResolvedPath(MappedPath()));
}

std::string BoardSession::DescribeFailure() const {
  // A copy, so the path filled in below does not alter the link's own record.
  LinkError error = LastError();
  // The device as it was opened while held: a link to it may be gone with
  // the board.
  if (Held()) error.path = Device();
  return DescribeLinkError(portName_, error);
}

}  // namespace relay
