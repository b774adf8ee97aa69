// One served board: its session (the port held for the whole run, reopened
// every second while it is away), its queue of commands, its polls, the
// restore after a power cut, and its rules: interlocks and their dead times,
// pulses, time limits. The hub's loop drives every worker on one thread, and
// nothing here waits: a dead time is a deadline, as a pulse's end is.
//
// States are taken only from the board's own answer to a query: after it is
// opened, after every run of commands, and every `pollSeconds`. Commands are
// carried out in turns among their senders, each sender's in arrival order
// (command_queue.h), back to back with the protocol's read window
// each, then verified by one query (at least twice a second while the queue
// stays busy); a plan waiting for a dead time holds the commands behind it.
// Commands for a board that stopped answering wait for its next answer (up
// to 5 s; it is asked every 300 ms meanwhile). A board back after a silence
// or an unplug is switched only when its states show a power cut (states no
// command explains), by its restore policy.
#pragma once

#include "board_session.h"
#include "board_view.h"
#include "command.h"
#include "command_queue.h"
#include "serve_options.h"
#include "switch_record.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace serve {

using Clock = std::chrono::steady_clock;
using history::SwitchRecord;

struct BoardSetup {
  std::string name;
  std::string port;  // COMn or a device path
  RestorePolicy restore = RestorePolicy::Leave;
  std::optional<relay::BoardSettings> settings;  // from the configuration file
  int pollSeconds = 10;                          // 0: never
};

class BoardWorker;

// Told what happens on a board, on the hub's thread.
class BoardListener {
 public:
  virtual ~BoardListener() = default;
  // The board answered a query (States() holds what it answered).
  virtual void Answered(const BoardWorker&) {}
  // Online() changed: it answers again, or no longer (silent, gone, or the
  // service ends).
  virtual void OnlineChanged(const BoardWorker&) {}
  // A change carried out (and verified, or given up on) or a request
  // refused: before its answer goes out and before the listeners hear of
  // the answer that verified it.
  virtual void Recorded(const BoardWorker&, const SwitchRecord&) {}
  // A part of its view that a front-end keeps (the schedule's next
  // switches, the failsafe's state) changed.
  virtual void ViewChanged(const BoardWorker&) {}
  // Its part of the board's view, added to what the worker shows.
  virtual void AddToView(const BoardWorker&, BoardView&) const {}
};

class BoardWorker {
 public:
  // `listeners` are the hub's: they outlive the worker.
  BoardWorker(BoardSetup setup, const std::vector<BoardListener*>& listeners);
  BoardWorker(const BoardWorker&) = delete;
  BoardWorker& operator=(const BoardWorker&) = delete;

  const std::string& Name() const { return setup_.name; }
  // The configuration's board, when it has this one.
  const std::optional<relay::BoardSettings>& Settings() const { return setup_.settings; }
  // Opens the port and asks the board, or says why not (and tries again
  // every second from Tend).
  void Open();

  // For the loop's wait: the port's event descriptor (-1 when none is held);
  // when the worker next has work (max when it has none); whether a command
  // can run now.
  int EventDescriptor() { return session_.EventDescriptor(); }
  Clock::time_point NextWake() const;
  bool ReadyToRun() const;
  // A turn: the port's events (`portEvent`: its descriptor woke), reopening,
  // a plan's rest after its dead time, pulses' ends and max_on, commands
  // that waited too long for a silent board, the poll, and what is said once
  // a burst.
  void Tend(bool portEvent);
  // The next command of the queue, when ReadyToRun; verified once the queue
  // is empty.
  void RunOne();
  // A command into the queue (command_queue.h). Refused at once (answered
  // 503, or logged once a silence for one nobody waits for) while the board
  // has been silent for 5 s, and when the queue or its sender's share of it
  // is full (answered 503 with Retry-After, or counted and logged once the
  // queue has room again). What a later one replaced is logged once the
  // queue is empty.
  void Take(Request request);
  // The service ends: pulses cut short, the board offline, the port given
  // back. Commands still waiting are left unanswered.
  void Stop();

  // What a power cut is answered with, and each relay's pulse length: from
  // the command line and the configuration, changed from home automation
  // for as long as the service runs (said in the log, with who changed it).
  RestorePolicy Restore() const { return setup_.restore; }
  void SetRestore(RestorePolicy restore, const std::string& by);
  std::optional<relay::Duration> PulseLength(int relay) const {
    return session_.Rules().pulse[static_cast<std::size_t>(relay - 1)];
  }
  void SetPulseLength(int relay, relay::Duration length, const std::string& by);

  // A front-end's part of the view changed: the listeners hear of it.
  void TellViewChanged() const;

  bool Online() const { return online_; }
  // Commands in its queue, not yet sent.
  std::size_t Waiting() const { return pending_.Size(); }
  // The board's last answer while it answers; nothing otherwise.
  const std::optional<relay::RelayStates>& States() const { return states_; }
  // "2026-12-16T10:00:00Z" when it last answered; "" before its first answer.
  const std::string& LastAnswer() const { return lastAnswer_; }
  // "COM1", or the path given.
  const std::string& PortName() const { return session_.PortName(); }
  // The device held, else the one mapped now (links resolved).
  std::string Device() const;
  // What it shows of the board, with each listener's part (AddToView).
  BoardView View() const;

 private:
  using Pending = QueuedCommand;
  // A web command carried out, waiting for the query that verifies it: the
  // relays as it asked for them, and its place in the order of changes.
  struct Awaiting {
    std::shared_ptr<Reply> reply;
    std::vector<std::pair<int, bool>> asked;
    bool pulse = false;  // its own pulse's end is as asked
    std::uint64_t order = 0;
    std::vector<int> switchedOffFirst;  // by the rules, on its way
  };
  // What last switched each relay, for a command whose relay is found
  // otherwise when it is verified.
  struct Change {
    std::uint64_t order = 0;
    std::string by;  // "a later MQTT message", "its max_on", ...
    bool pulseEnded = false;
  };
  // A plan waiting for its dead time: a command's, or the restore's.
  struct Running {
    std::optional<Pending> command;
    std::vector<std::pair<int, bool>> asked;  // the command's relays as asked
    std::string after;  // the restore's log: "back after a silence"
    std::string found;  // "found 3 on, expected 4 on"
    relay::RelayStates expected{};
    std::optional<relay::RelayStates> holds;  // what the board was expected to hold before
  };
  // A record waiting for the query that verifies its change.
  struct Unrecorded {
    SwitchRecord record;
    std::optional<Clock::time_point> queued;  // a front-end's command: when it came
  };
  enum class Away { No, Silent, Unplugged };

  bool Silent() const { return away_ == Away::Silent && session_.Held(); }
  // Said once until it changes; with a cause, also why the board is away
  // (its view's problem).
  void Problem(const std::string& text, std::optional<Cause> cause);
  void SetOnline(bool online);
  void TryOpen();
  void Refresh();
  bool Restore(const relay::AskResult& back);
  void FinishRestore(const Running& restore, const relay::ApplyResult& applied);
  // Why the plan of `request` (with the board's states `holds`, or the worst
  // case where they are not known) switches a relay outside `command.only`:
  // "" when it does not, or when the command has no such limit.
  std::string OutsideOnly(const Command& command, const relay::SwitchRequest& request,
                          const std::optional<relay::RelayStates>& holds) const;
  // A command refused as Forbidden: logged, recorded and answered.
  void Forbid(const Pending& item, const std::vector<std::pair<int, bool>>& asked, const std::string& why);
  void FinishCommand(const Pending& item, const std::vector<std::pair<int, bool>>& asked,
                     const std::optional<relay::RelayStates>& holds, const relay::ApplyResult& applied);
  // The record of a front-end's command that comes to `result` without a
  // verified change (refused, forbidden, invalid, not verified): recorded now.
  void RecordOutcome(const Pending& item, std::string action, const std::vector<std::pair<int, bool>>& asked,
                     history::Result result, std::string reason);
  // A record of this board now, with the states it last answered as before.
  SwitchRecord NewRecord(std::string action, history::Source source, std::string detail) const;
  // Straight to the listeners (a refusal), or kept until the next answer
  // verifies it (SettleRecords).
  void Record(const SwitchRecord& record);
  void HoldRecord(SwitchRecord record, std::optional<Clock::time_point> queued = std::nullopt);
  // The records kept: verified by `after`, or with nothing, not verified
  // because of `why`.
  void SettleRecords(const std::optional<relay::RelayStates>& after, const std::string& why);
  std::string CommandText(const Command& command, const std::vector<std::pair<int, bool>>& asked) const;
  // RunOne's command.
  void CarryOutNext();
  void ContinueRunning();
  void RunDue();
  void VerifyIfDone();
  void Lose();
  void PruneWaiting();
  void SayBursts();
  // Every command waiting answered with `status` and `why` (those sent and
  // waiting for their verification say so); the queue emptied.
  void DropPending(Cause cause, const std::string& why);
  void AnswerAwaiting(Cause cause, const std::string& error);
  void AnswerVerified(const relay::RelayStates& answered);
  std::uint64_t NoteChanges(const std::vector<std::string>& commands, std::size_t taken, const std::string& by,
                            bool pulseEnded = false);
  // "relay 5" or "relay 5 (Garage door)".
  std::string RelayText(int relay) const;
  std::string Described() const { return session_.Described(); }

  BoardSetup setup_;
  const std::vector<BoardListener*>& listeners_;
  relay::BoardSession session_;
  std::optional<relay::RelayStates> states_;        // as the board last answered, while it answers
  std::optional<relay::RelayStates> lastReported_;  // its last answer, kept
  Away away_ = Away::No;
  Clock::time_point silentSince_{};
  Clock::time_point askedAt_{};
  bool online_ = false;
  CommandQueue pending_;
  std::vector<Awaiting> awaiting_;
  std::vector<Unrecorded> unrecorded_;
  std::optional<Running> running_;
  std::array<Change, relay::kRelayCount> lastChange_;
  std::uint64_t changes_ = 0;
  std::map<std::string, std::size_t> givenUp_;     // by source: dropped unexecuted, not yet said
  std::map<std::string, std::size_t> overflowed_;  // by source: dropped on a full queue, not yet said
  // By source: replaced by later ones for the same relays, not yet said.
  std::map<std::string, std::map<std::string, std::size_t>> replaced_;
  bool toldRefusing_ = false;  // that commands are dropped, said this silence
  bool unverified_ = false;    // commands sent since the board last answered
  std::string lastProblem_;    // said once until it changes
  std::optional<std::pair<std::string, Cause>> awayBecause_;
  Clock::time_point nextReopen_{};
  Clock::time_point nextPoll_{};
  std::chrono::seconds askBackOff_;  // for a board that does not answer
  std::string lastAnswer_;
};

}  // namespace serve
