#include "board_worker.h"

#include "command_plan.h"
#include "device_identity.h"
#include "log.h"
#include "port_names.h"
#include "relay_words.h"

#include <algorithm>
#include <ctime>

namespace serve {
namespace {

constexpr auto kReopenEvery = std::chrono::seconds(1);
// Asking a silent board again.
constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(30);
// Commands for a board that stopped answering wait for its next answer this
// long at most (a stall of a few hundred ms must not lose them; a board
// without power must not have them carried out minutes later). It is asked
// every kAskWhileWaiting meanwhile.
constexpr auto kSilentWait = std::chrono::seconds(5);
constexpr auto kAskWhileWaiting = std::chrono::milliseconds(300);
// A busy queue's commands are verified this often: their answers come
// within some 0.6 s under any flood, at a query's 20 ms (4%) of the board's
// time.
constexpr auto kVerifyAtLeastEvery = std::chrono::milliseconds(500);
// Commands waiting for one board at most: at the protocol's 50 commands a
// second (and a query a second), 64 take about 1.4 s, within the web's 2 s
// answer time; a longer queue would only carry out, late, what its callers
// have given up on.
constexpr std::size_t kMaxQueued = CommandQueue::kCapacity;
constexpr int kRetryAfterSeconds = 2;

// "2026-12-16T10:00:00Z"
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// "1 MQTT message", "3 web commands".
std::string Counted(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void Answer(const std::shared_ptr<Reply>& reply, Outcome outcome) {
  if (reply) reply->outcome.set_value(std::move(outcome));
}

std::int64_t UtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The relays the first `sent` of `commands` switched on and off, from the
// states `holds` (off where not known).
void NoteSwitched(SwitchRecord& record, const std::vector<std::string>& commands, std::size_t sent,
                  const std::optional<relay::RelayStates>& holds) {
  relay::RelayStates states = holds.value_or(relay::RelayStates{});
  for (std::size_t c = 0; c < sent && c < commands.size(); ++c) {
    const relay::RelayStates was = states;
    relay::ApplyEffect(states, commands[c]);
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const auto i = static_cast<std::size_t>(relay - 1);
      if (was[i] != states[i]) (states[i] ? record.switchedOn : record.switchedOff).push_back(relay);
    }
  }
}

}  // namespace

BoardWorker::BoardWorker(BoardSetup setup, const std::vector<BoardListener*>& listeners)
    : setup_(std::move(setup)), listeners_(listeners), session_(setup_.port), askBackOff_(kFirstBackOff) {
  if (setup_.settings) session_.SetRules(setup_.settings->Rules());
}

void BoardWorker::Open() { TryOpen(); }

std::string BoardWorker::Device() const {
  return session_.Device().empty() ? relay::ResolvedPath(session_.MappedPath()) : session_.Device();
}

BoardView BoardWorker::View() const {
  BoardView view;
  view.name = setup_.name;
  view.port = session_.PortName();
  view.device = Device();
  if (const std::optional<relay::DeviceIdentity> identity = relay::IdentityOfDevice(view.device)) {
    view.deviceId = relay::IdentityText(*identity);
  }
  view.available = online_;
  if (!online_) {
    view.problem = awayBecause_ ? awayBecause_->first : session_.Described() + ": the board has not answered yet";
    view.problemCause = CauseWord(awayBecause_ ? awayBecause_->second : Cause::NoAnswer);
  }
  if (setup_.settings) {
    view.scenes = setup_.settings->scenes;
    view.groups = setup_.settings->groups;
    view.interlocks = setup_.settings->interlocks;
  }
  for (std::size_t i = 0; i < view.on.size(); ++i) {
    if (online_ && lastReported_) view.on[i] = (*lastReported_)[i];
    if (setup_.settings) {
      view.names[i] = setup_.settings->relays[i].name;
      view.pulses[i] = setup_.settings->relays[i].pulse.has_value();
    }
  }
  for (const BoardListener* listener : listeners_) listener->AddToView(*this, view);
  return view;
}

void BoardWorker::TellViewChanged() const {
  for (BoardListener* listener : listeners_) listener->ViewChanged(*this);
}

void BoardWorker::SetRestore(RestorePolicy restore, const std::string& by) {
  if (restore == setup_.restore) return;
  setup_.restore = restore;
  Log(Level::Notice, setup_.name, std::string("after a power cut now: ") + RestorePolicyWord(restore) + " (from " + by +
                       "; until the service ends)");
}

void BoardWorker::SetPulseLength(int relay, relay::Duration length, const std::string& by) {
  relay::BoardRules rules = session_.Rules();
  std::optional<relay::Duration>& pulse = rules.pulse[static_cast<std::size_t>(relay - 1)];
  if (pulse == length) return;
  pulse = length;
  session_.SetRules(std::move(rules));
  Log(Level::Notice, setup_.name, "the pulse of " + RelayText(relay) + " now " + std::to_string(length.count()) + " ms (from " + by +
                       "; until the service ends)");
}

std::string BoardWorker::RelayText(int relay) const {
  return "relay " + (setup_.settings ? setup_.settings->RelayText(relay) : std::to_string(relay));
}

void BoardWorker::Problem(const std::string& text, std::optional<Cause> cause) {
  if (text != lastProblem_) Log(Level::Warning, setup_.name, text);
  lastProblem_ = text;
  if (cause) awayBecause_ = {text, *cause};
}

void BoardWorker::SetOnline(bool online) {
  if (online == online_) return;
  online_ = online;
  for (BoardListener* listener : listeners_) listener->OnlineChanged(*this);
}

Clock::time_point BoardWorker::NextWake() const {
  auto wake = session_.Held() ? nextPoll_ : nextReopen_;
  if (const auto due = session_.NextDeadline()) wake = std::min(wake, *due);
  if (const auto due = session_.PlanDue()) wake = std::min(wake, *due);
  return wake;
}

bool BoardWorker::ReadyToRun() const { return !pending_.Empty() && !Silent() && !running_; }

void BoardWorker::TryOpen() {
  nextReopen_ = Clock::now() + kReopenEvery;
  if (!session_.Open()) {
    Problem(session_.DescribeFailure() + " (trying again every second)", Cause::NotThere);
    return;
  }
  lastProblem_.clear();
  askBackOff_ = kFirstBackOff;
  Log(Level::Notice, setup_.name, "holding " + session_.Described());
  Refresh();
}

bool BoardWorker::Restore(const relay::AskResult& back) {
  const std::string after = away_ == Away::Unplugged ? "back after it went away" : "back after a silence";
  // A board seen for the first time in this run is never switched.
  if (!back.expected) return false;
  if (back.explained) {
    // A stall, a cable pulled and put back: the board kept its relays.
    Log(Level::Info, setup_.name, after + ": it holds the states expected (" + relay::OnRelaysText(back.states) +
                        " on); nothing switched");
    return false;
  }
  const std::string found =
      "found " + relay::OnRelaysText(back.states) + " on, expected " + relay::OnRelaysText(*back.expected) + " on";
  if (setup_.restore == RestorePolicy::Leave) {
    Log(Level::Warning, setup_.name, after + " with states no command explains (" + found + "): a power cut; left as it is");
    return false;
  }
  if (setup_.restore == RestorePolicy::Schedule) {
    Log(Level::Warning, setup_.name, after + " with states no command explains (" + found +
                        "): a power cut; its scheduled relays are put as their schedule says");
    return false;
  }
  const relay::ApplyResult applied =
      session_.Begin(setup_.restore == RestorePolicy::Off ? relay::SwitchRequest::All(false)
                                                         : relay::SwitchRequest::Exact(*back.expected),
                     back.states);
  if (applied.refused()) {
    Log(Level::Warning, setup_.name, after + " with states no command explains (" + found + "), not restored: " + applied.refusal);
    return false;
  }
  Running restore{std::nullopt, {}, after, found, *back.expected, back.states};
  if (applied.waiting) {
    running_ = std::move(restore);
    return false;
  }
  FinishRestore(restore, applied);
  return true;
}

void BoardWorker::FinishRestore(const Running& restore, const relay::ApplyResult& applied) {
  NoteChanges(applied.commands, applied.switched.sent, "the restore after a power cut");
  SwitchRecord record = NewRecord(
      setup_.restore == RestorePolicy::Off ? "all off" : "restored to " + relay::OnRelaysText(restore.expected) + " on",
      history::Source::Restore, restore.after + ": " + restore.found);
  record.before = restore.holds;  // as it answered when it came back
  NoteSwitched(record, applied.commands, applied.switched.sent, restore.holds);
  record.relays = record.switchedOn;
  record.relays.insert(record.relays.end(), record.switchedOff.begin(), record.switchedOff.end());
  std::sort(record.relays.begin(), record.relays.end());
  HoldRecord(std::move(record));
  std::string sent;
  for (std::size_t i = 0; i < applied.switched.sent; ++i) sent += " " + applied.commands[i];
  Log(Level::Warning, setup_.name, restore.after + " with states no command explains (" + restore.found + "): a power cut; " +
                      (setup_.restore == RestorePolicy::Off
                           ? "switched all off"
                           : "restored to " + relay::OnRelaysText(restore.expected) + " on") +
                      " (sent" + sent + ")");
}

void BoardWorker::Lose() {
  SettleRecords(std::nullopt, session_.DescribeFailure());
  if (running_ && running_->command) {
    const Pending& item = *running_->command;
    RecordOutcome(item, CommandText(item.request.command, running_->asked), running_->asked,
                  history::Result::NotVerified, "only part of it was sent: " + session_.DescribeFailure());
    Answer(item.request.reply, Failure(Cause::NotThere, "the command was sent, but not verified: " + session_.DescribeFailure()));
  }
  running_.reset();
  DropPending(Cause::NotThere, session_.DescribeFailure());
  unverified_ = false;
  away_ = Away::Unplugged;
  Problem(session_.DescribeFailure() + " (trying again every second)", Cause::NotThere);
  states_.reset();
  SetOnline(false);
  nextReopen_ = Clock::now() + kReopenEvery;
}

void BoardWorker::DropPending(Cause cause, const std::string& why) {
  for (const Pending& item : pending_.Items()) Answer(item.request.reply, Failure(cause, why));
  pending_.Items().clear();
  // These went out: their callers must not take them for undone.
  AnswerAwaiting(cause, "the command was sent, but not verified: " + why);
}

void BoardWorker::AnswerAwaiting(Cause cause, const std::string& error) {
  SettleRecords(std::nullopt, error);
  for (const Awaiting& waiting : awaiting_) Answer(waiting.reply, Failure(cause, error));
  awaiting_.clear();
}

// The web commands verified by `answered`: 200 with the board where their
// relays are as asked; otherwise 409 naming what switched them since, or 503
// when nothing did (the board did not carry the command out).
void BoardWorker::AnswerVerified(const relay::RelayStates& answered) {
  SettleRecords(answered, "");
  for (const Awaiting& waiting : awaiting_) {
    Outcome outcome;
    for (const auto& [relay, on] : waiting.asked) {
      const std::size_t i = static_cast<std::size_t>(relay - 1);
      const Change& change = lastChange_[i];
      const bool since = change.order > waiting.order;
      if (answered[i] == on || (waiting.pulse && since && change.pulseEnded)) continue;
      const std::string found =
          RelayText(relay) + " is " + (on ? "off" : "on") + ", not " + (on ? "on" : "off") + " as asked: ";
      outcome = since ? Failure(Cause::Changed, found + "switched since by " + change.by)
                      : Failure(Cause::NotDone, found + "the board did not carry the command out");
      break;
    }
    if (outcome.status == 200) {
      outcome.view = View();
      outcome.switchedOffFirst = waiting.switchedOffFirst;
    }
    Answer(waiting.reply, std::move(outcome));
  }
  awaiting_.clear();
}

std::uint64_t BoardWorker::NoteChanges(const std::vector<std::string>& commands, std::size_t taken,
                                       const std::string& by, bool pulseEnded) {
  ++changes_;
  for (std::size_t c = 0; c < taken && c < commands.size(); ++c) {
    const std::optional<relay::CommandEffect> effect = relay::EffectOf(commands[c]);
    if (!effect) continue;
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      if (effect->relay == 0 || effect->relay == relay) {
        lastChange_[static_cast<std::size_t>(relay - 1)] = {changes_, by, pulseEnded};
      }
    }
  }
  return changes_;
}

// Asks the board and tells the listeners what it says.
void BoardWorker::Refresh() {
  const auto now = Clock::now();
  askedAt_ = now;
  nextPoll_ = setup_.pollSeconds > 0 ? now + std::chrono::seconds(setup_.pollSeconds) : Clock::time_point::max();
  relay::AskResult asked = session_.Ask(2);
  // A board back after it went away: a power cut gets the power-on policy,
  // then the board is asked again for what it says now (a restore waiting
  // for a dead time is verified when it is done).
  if (asked.answered() && away_ != Away::No && Restore(asked)) asked = session_.Ask(2);
  if (!session_.Held()) return Lose();
  if (!asked.answered()) {
    Problem(session_.Described() + ": the board does not answer", Cause::NoAnswer);
    if (away_ != Away::Silent) silentSince_ = now;
    away_ = Away::Silent;
    states_.reset();
    SetOnline(false);
    // Commands carried out are verified when it answers again, unless it
    // stays silent.
    if (now - silentSince_ >= kSilentWait) {
      AnswerAwaiting(Cause::NoAnswer, session_.Described() + ": the command was sent, but the board stopped answering: not verified");
    }
    // Asked again on a back-off of its own, whatever --poll says: a board
    // powered up late, or a busy machine, must not stay offline. Commands
    // waiting for it have it asked sooner.
    nextPoll_ = std::min(nextPoll_, now + (pending_.Empty() ? askBackOff_ : kAskWhileWaiting));
    askBackOff_ = std::min(askBackOff_ * 2, kLongestBackOff);
    return;
  }
  askBackOff_ = kFirstBackOff;
  if (!lastProblem_.empty()) Log(Level::Notice, setup_.name, "the board answers");
  lastProblem_.clear();
  away_ = Away::No;
  toldRefusing_ = false;
  states_ = asked.states;
  lastReported_ = asked.states;
  lastAnswer_ = UtcNow();
  // Recorded before anyone hears of the answer that verifies it.
  SettleRecords(asked.states, "");
  SetOnline(true);
  for (BoardListener* listener : listeners_) listener->Answered(*this);
  AnswerVerified(asked.states);
}

void BoardWorker::PruneWaiting() {
  const auto now = Clock::now();
  std::size_t expired = 0;
  std::erase_if(pending_.Items(), [&](const Pending& item) {
    const std::shared_ptr<Reply>& reply = item.request.reply;
    if (reply && reply->claim.GivenUp()) {
      ++givenUp_[item.request.source.noun];
      return true;
    }
    if (now - item.queued < kSilentWait) return false;
    Answer(reply, Failure(Cause::NoAnswer, session_.Described() + ": the board does not answer"));
    ++expired;
    return true;
  });
  if (expired > 0) {
    Log(Level::Warning, setup_.name, (expired == 1 ? "1 command" : std::to_string(expired) + " commands") +
                        " dropped unexecuted: the board has not answered for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSilentWait).count()) + " s");
  }
}

void BoardWorker::Tend(bool portEvent) {
  const auto now = Clock::now();
  if (portEvent && session_.CheckLost()) Lose();
  if (!session_.Held() && now >= nextReopen_) TryOpen();
  if (running_) ContinueRunning();
  if (const auto due = session_.NextDeadline(); due && Clock::now() >= *due) RunDue();
  if (Silent() && !pending_.Empty()) PruneWaiting();
  if (session_.Held() && now >= nextPoll_ && (pending_.Empty() || Silent())) Refresh();
  SayBursts();
}

void BoardWorker::SayBursts() {
  if (pending_.Size() < kMaxQueued / 2) {
    for (const auto& [noun, count] : overflowed_) {
      Log(Level::Warning, setup_.name, Counted(count, noun) + " dropped: " + std::to_string(kMaxQueued) +
                          " commands were waiting for the board");
    }
    overflowed_.clear();
  }
  if (pending_.Empty()) {
    for (const auto& [noun, targets] : replaced_) {
      std::size_t count = 0;
      std::string which;
      for (const auto& [target, times] : targets) {
        count += times;
        which += (which.empty() ? "" : ", ") + target;
      }
      Log(Level::Info, setup_.name, Counted(count, noun) + (count == 1 ? " replaced before it was sent by a later one"
                                                          : " replaced before they were sent by later ones") +
                          " for the same relays (" + which + ")");
    }
    replaced_.clear();
    for (const auto& [noun, count] : givenUp_) {
      Log(Level::Warning, setup_.name, Counted(count, noun) + " dropped unexecuted: the client had stopped waiting");
    }
    givenUp_.clear();
  }
}

// The board's next waiting command; once its queue is empty (or a second
// after the last query), the one query that verifies the run of commands
// since the last.
void BoardWorker::RunOne() {
  if (!ReadyToRun()) return;
  CarryOutNext();
  // What the queue's burst cost is said as soon as it is over, not at the
  // next wake, which may be a poll minutes away.
  SayBursts();
}

void BoardWorker::CarryOutNext() {
  if (!session_.Held()) {
    Problem(std::to_string(pending_.Size()) + " commands dropped: the board is not there", std::nullopt);
    DropPending(Cause::NotThere, session_.Described() + ": the board is not there");
    unverified_ = false;
    return;
  }
  Pending item = pending_.Next();
  const std::shared_ptr<Reply>& reply = item.request.reply;
  // A command whose sender stopped waiting is never carried out: it was told
  // "not done".
  if (reply && !reply->claim.Take()) {
    ++givenUp_[item.request.source.noun];
    return VerifyIfDone();
  }
  const Command& command = item.request.command;
  // What the board holds now: its last answer and the commands since.
  std::optional<relay::RelayStates> holds = session_.Expected();
  const std::optional<relay::RelayStates> holdsBefore = holds;
  CommandPlan plan = PlanCommand(command, holds, session_.Rules());
  if (plan.outcome == CommandPlan::Outcome::NeedStates) {
    // Toggling needs to know where the relays stand.
    const relay::AskResult answer = session_.Ask(2);
    if (answer.answered()) holds = answer.states;
    if (!session_.Held()) {
      Answer(reply, Failure(Cause::NotThere, session_.DescribeFailure()));
      return Lose();
    }
    if (!holds) {
      Log(Level::Warning, setup_.name, "dropped a toggle: the board's states are not known");
      Answer(reply, Failure(Cause::NoAnswer, session_.Described() + ": the board did not answer, so its states are not known"));
      return VerifyIfDone();
    }
    plan = PlanCommand(command, holds, session_.Rules());
  }
  std::vector<std::pair<int, bool>>& asked = plan.asked;
  if (plan.outcome == CommandPlan::Outcome::Invalid) {
    Log(Level::Warning, setup_.name, "dropped a pulse of " + RelayText(command.relay) +
                        ": give a length (500ms), or set its pulse in the configuration");
    const std::string why = RelayText(command.relay) + " has no configured pulse: give a duration";
    RecordOutcome(item, RelayText(command.relay) + " pulsed", asked, history::Result::Invalid, why);
    Answer(reply, Failure(Cause::Invalid, why));
    return VerifyIfDone();
  }
  // Judged by what the board holds (for a toggle, as it just answered).
  const std::string outside = OutsideOnly(command, plan.request, holds);
  if (!outside.empty()) return Forbid(item, asked, outside);
  const relay::ApplyResult applied = plan.pulse       ? session_.BeginPulse(command.relay, *plan.pulse)
                                     : plan.withStates ? session_.Begin(plan.request, holds)
                                                       : session_.Begin(plan.request);
  if (applied.refused()) {
    Log(Level::Warning, setup_.name, "dropped " + CommandText(command, asked) + " (" + item.request.source.noun + "): " +
                        applied.refusal);
    RecordOutcome(item, CommandText(command, asked), asked, history::Result::Refused, applied.refusal);
    Answer(reply, Failure(Cause::Refused, applied.refusal));
    return VerifyIfDone();
  }
  if (applied.waiting) {
    // The rest after the dead time, from Tend; the queue waits behind it.
    running_ = Running{std::move(item), std::move(asked), {}, {}, {}, holdsBefore};
    return;
  }
  FinishCommand(item, asked, holdsBefore, applied);
}

std::string BoardWorker::OutsideOnly(const Command& command, const relay::SwitchRequest& request,
                                     const std::optional<relay::RelayStates>& holds) const {
  if (!command.only) return {};
  std::vector<int> outside;
  const auto note = [&](int relay) {
    if (!(*command.only)[static_cast<std::size_t>(relay - 1)] &&
        std::find(outside.begin(), outside.end(), relay) == outside.end()) {
      outside.push_back(relay);
    }
  };
  // The board's states along the plan, where known: an all-command switches
  // only the relays not already as it says.
  std::optional<relay::RelayStates> along = holds;
  for (const relay::Step& step : relay::PlanSwitch(session_.Rules(), request, holds)) {
    const std::optional<relay::CommandEffect> effect = relay::EffectOf(step.command);
    if (!effect) continue;
    if (effect->relay == 0) {
      for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
        if (!along || (*along)[static_cast<std::size_t>(relay - 1)] != effect->on) note(relay);
      }
    } else {
      note(effect->relay);
    }
    if (along) relay::ApplyEffect(*along, step.command);
  }
  if (outside.empty()) return {};
  std::sort(outside.begin(), outside.end());
  return command.onlyWho + " may not switch " + (outside.size() == 1 ? "relay " : "relays ") +
         relay::NumbersText(outside) + ", which this command would switch (the board's rules switch " +
         (outside.size() == 1 ? "it" : "them") + " with it); nothing sent";
}

void BoardWorker::Forbid(const Pending& item, const std::vector<std::pair<int, bool>>& asked, const std::string& why) {
  const Command& command = item.request.command;
  Log(Level::Warning, setup_.name, "forbidden: " + CommandText(command, asked) + ": " + why);
  RecordOutcome(item, CommandText(command, asked), asked, history::Result::Forbidden, why);
  Answer(item.request.reply, Failure(Cause::Forbidden, why));
  VerifyIfDone();
}

void BoardWorker::ContinueRunning() {
  const auto due = session_.PlanDue();
  if (!due) {
    // The port was given back under it.
    if (!session_.Held()) Lose();
    return;
  }
  if (Clock::now() < *due) return;
  const relay::ApplyResult applied = session_.ContinuePlan();
  if (applied.waiting) return;
  const Running running = std::move(*running_);
  running_.reset();
  if (running.command) return FinishCommand(*running.command, running.asked, running.holds, applied);
  FinishRestore(running, applied);
  if (!session_.Held()) return Lose();
  unverified_ = true;
  VerifyIfDone();
}

void BoardWorker::FinishCommand(const Pending& item, const std::vector<std::pair<int, bool>>& asked,
                                const std::optional<relay::RelayStates>& holds, const relay::ApplyResult& applied) {
  const Command& command = item.request.command;
  const std::shared_ptr<Reply>& reply = item.request.reply;
  const Source& source = item.request.source;
  std::vector<int> switchedOffFirst;
  {
    SwitchRecord record = NewRecord(CommandText(command, asked), source.kind, source.detail);
    for (const auto& [relay, on] : asked) record.relays.push_back(relay);
    NoteSwitched(record, applied.commands, applied.switched.sent, holds);
    // What a rule switched off on the way (an interlock's partners): a
    // record of its own, so that "why is the pump off?" has an answer.
    std::vector<std::pair<int, bool>> ruled;
    for (const int relay : record.switchedOff) {
      const bool asked_for = std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.first == relay; });
      if (!asked_for) ruled.emplace_back(relay, false);
    }
    if (!ruled.empty()) {
      // Its detail names who asked for the command that caused it.
      const std::string by = SourceWord(source.kind) + (source.detail.empty() ? "" : ": " + source.detail);
      SwitchRecord rule =
          NewRecord(CommandText(Command{}, ruled), history::Source::Interlock, "for " + record.action + " (" + by + ")");
      rule.timeMs = record.timeMs;  // one plan: its rows go in the order it ran
      for (const auto& [relay, on] : ruled) rule.relays.push_back(relay);
      rule.switchedOff = rule.relays;
      switchedOffFirst = rule.relays;
      std::erase_if(record.switchedOff, [&](int relay) {
        return std::find(rule.relays.begin(), rule.relays.end(), relay) != rule.relays.end();
      });
      HoldRecord(std::move(rule));
    }
    HoldRecord(std::move(record), item.queued);
  }
  // Gone under the command (taken or not): the rest is dropped, the board
  // shown offline.
  if (!session_.Held()) {
    SettleRecords(std::nullopt, session_.DescribeFailure());
    Answer(reply, Failure(Cause::NotThere, (applied.switched.sent > 0 ? "the command was sent, but not verified: " : "") +
                                               session_.DescribeFailure()));
    unverified_ = false;
    return Lose();
  }
  const std::uint64_t order = NoteChanges(applied.commands, applied.switched.sent, item.request.source.by);
  if (applied.switched.sent > 0) unverified_ = true;
  if (!applied.switched.complete) {
    const std::string why = session_.Described() + ": the port did not take " + applied.commands[applied.switched.sent];
    Log(Level::Error, setup_.name, why);
    // Its record goes before its answer; the rest wait for the query.
    Unrecorded mine = std::move(unrecorded_.back());
    unrecorded_.pop_back();
    mine.record.result = history::Result::NotVerified;
    mine.record.reason = why;
    mine.record.seconds = std::chrono::duration<double>(Clock::now() - item.queued).count();
    Record(mine.record);
    Answer(reply, Failure(Cause::NotThere, why));
  } else {
    if (!item.request.source.from.empty()) {
      Log(Level::Info, setup_.name, CommandText(command, asked) + ", from " + item.request.source.from);
    }
    if (reply) {
      // Answered by the query that verifies the run this command is in
      // (also when the plan was empty, so the query comes all the same).
      awaiting_.push_back({reply, asked, command.action == Command::Action::Pulse, order, switchedOffFirst});
      unverified_ = true;
    }
  }
  VerifyIfDone();
}

// "relay 5 on", "relays 1, 3 on, 5 off", "all on", "relay 5 (Pump) pulsed
// for 500 ms", "the board set to 8101 (on: 1 8 16)".
std::string BoardWorker::CommandText(const Command& command, const std::vector<std::pair<int, bool>>& asked) const {
  if (!command.label.empty()) {
    Command relays = command;
    relays.label.clear();
    return command.label + ": " + CommandText(relays, asked);
  }
  if (command.all) return std::string("all ") + (command.action == Command::Action::On ? "on" : "off");
  if (command.action == Command::Action::Pulse) {
    const auto length = command.length ? command.length : session_.Rules().pulse[static_cast<std::size_t>(command.relay - 1)];
    return RelayText(command.relay) + " pulsed" +
           (length ? " for " + std::to_string(length->count()) + " ms" : std::string());
  }
  if (command.exact) {
    return "the board set to " + relay::HexStatesText(*command.exact) + " (on: " + relay::OnRelaysText(*command.exact) + ")";
  }
  if (asked.size() == 1) return RelayText(asked.front().first) + (asked.front().second ? " on" : " off");
  std::string on, off;
  for (const auto& [relay, state] : asked) (state ? on : off) += (state ? on : off).empty() ? std::to_string(relay) : ", " + std::to_string(relay);
  return "relays " + (on.empty() ? "" : on + " on") + (on.empty() || off.empty() ? "" : ", ") + (off.empty() ? "" : off + " off");
}

void BoardWorker::RecordOutcome(const Pending& item, std::string action, const std::vector<std::pair<int, bool>>& asked,
                                history::Result result, std::string reason) {
  SwitchRecord record = NewRecord(std::move(action), item.request.source.kind, item.request.source.detail);
  for (const auto& [relay, on] : asked) record.relays.push_back(relay);
  record.result = result;
  record.reason = std::move(reason);
  record.seconds = std::chrono::duration<double>(Clock::now() - item.queued).count();
  Record(record);
}

SwitchRecord BoardWorker::NewRecord(std::string action, history::Source source, std::string detail) const {
  SwitchRecord record;
  record.timeMs = UtcMs();
  record.board = setup_.name;
  record.action = std::move(action);
  record.before = states_;
  record.source = source;
  record.detail = std::move(detail);
  return record;
}

void BoardWorker::Record(const SwitchRecord& record) {
  for (BoardListener* listener : listeners_) listener->Recorded(*this, record);
}

void BoardWorker::HoldRecord(SwitchRecord record, std::optional<Clock::time_point> queued) {
  unrecorded_.push_back({std::move(record), queued});
}

void BoardWorker::SettleRecords(const std::optional<relay::RelayStates>& after, const std::string& why) {
  const auto now = Clock::now();
  std::vector<Unrecorded> settled = std::move(unrecorded_);
  unrecorded_.clear();
  for (Unrecorded& item : settled) {
    SwitchRecord& record = item.record;
    record.after = after;
    record.result = after ? history::Result::Done : history::Result::NotVerified;
    if (!after && record.reason.empty()) record.reason = why;
    if (item.queued) record.seconds = std::chrono::duration<double>(now - *item.queued).count();
    Record(record);
  }
}

void BoardWorker::RunDue() {
  for (const relay::Expiry& expiry : session_.RunDue()) {
    const std::string relay = RelayText(expiry.relay);
    if (expiry.why == relay::Expiry::Why::MaxOn) {
      Log(Level::Notice, setup_.name, relay + " switched off: on for its max_on (" + std::to_string(expiry.onFor.count()) + " ms)" +
                          (expiry.sent ? "" : "; the port did not take the command"));
    } else if (!expiry.sent) {
      Log(Level::Error, setup_.name, "the pulse of " + relay + " ended, but the port did not take the off command");
    }
    const bool pulse = expiry.why == relay::Expiry::Why::PulseEnded;
    SwitchRecord record = NewRecord(relay + " off", pulse ? history::Source::PulseEnd : history::Source::MaxOn,
                                    pulse ? "its pulse ended" : "on for " + std::to_string(expiry.onFor.count()) + " ms");
    record.relays = {expiry.relay};
    if (expiry.sent) record.switchedOff = {expiry.relay};
    HoldRecord(std::move(record));
    NoteChanges({relay::RelayOffCommand(expiry.relay)}, expiry.sent ? 1 : 0,
                pulse ? "the end of its pulse" : "its max_on", pulse);
    unverified_ = true;
  }
  if (!session_.Held()) {
    unverified_ = false;
    return Lose();
  }
  VerifyIfDone();
}

void BoardWorker::VerifyIfDone() {
  // A queue that never empties still has the board asked twice a second, so
  // that its callers get verified answers and the listeners the states. A
  // plan under way is verified when it is done.
  if (!unverified_ || running_ || (!pending_.Empty() && Clock::now() - askedAt_ < kVerifyAtLeastEvery)) return;
  unverified_ = false;
  Refresh();
}

void BoardWorker::Take(Request request) {
  const std::shared_ptr<Reply>& reply = request.reply;
  // A board silent for a while takes nothing more until it answers.
  if (Silent() && Clock::now() - silentSince_ >= kSilentWait) {
    const std::string why = session_.Described() + ": the board does not answer";
    if (reply) {
      Answer(reply, Failure(Cause::NoAnswer, why));
    } else if (!toldRefusing_) {
      Log(Level::Warning, setup_.name, "commands are dropped until the board answers again: " + why);
    }
    toldRefusing_ = true;
    return;
  }
  const std::shared_ptr<Reply> waiting = reply;
  const std::string noun = request.source.noun;
  const std::string sender = request.source.sender;
  const std::string target = ReplaceableTarget(request);
  switch (pending_.Add(std::move(request), Clock::now())) {
    case CommandQueue::Added::Full:
    case CommandQueue::Added::SenderFull: {
      const bool all = pending_.Size() >= kMaxQueued;
      if (waiting) {
        Answer(waiting, Failure(Cause::Busy,
                                (all ? std::to_string(kMaxQueued) + " commands wait for " + setup_.name
                                     : std::to_string(CommandQueue::kPerSender) + " commands of " + sender +
                                           " wait for " + setup_.name) +
                                    " already: try again in " + std::to_string(kRetryAfterSeconds) + " s",
                                kRetryAfterSeconds));
      } else {
        ++overflowed_[noun];
      }
      return;
    }
    case CommandQueue::Added::Replaced:
      ++replaced_[noun][target];
      break;
    case CommandQueue::Added::Queued:
      break;
  }
  if (Silent()) nextPoll_ = std::min(nextPoll_, askedAt_ + kAskWhileWaiting);
}

void BoardWorker::Stop() {
  // A pulse never outlives the service.
  for (const relay::Expiry& ended : session_.EndPulses()) {
    Log(Level::Notice, setup_.name, "the pulse of " + RelayText(ended.relay) + " cut short: the bridge ends" +
                        (ended.sent ? "" : "; the port did not take the off command"));
    SwitchRecord record = NewRecord(RelayText(ended.relay) + " off", history::Source::PulseEnd, "its pulse cut short: the service ends");
    record.relays = {ended.relay};
    if (ended.sent) record.switchedOff = {ended.relay};
    HoldRecord(std::move(record));
  }
  SettleRecords(std::nullopt, "the service ends");
  SetOnline(false);
  session_.Close();
}

}  // namespace serve
