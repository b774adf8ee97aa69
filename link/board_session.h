// One board at one port, as every program drives it: the sequences the
// panel, relayctl and relayctl serve share, each written once here.
//
//   open     the port by COM name ("COM3", "\\.\COM3") through the port
//            mapping, or by device path ("/dev/serial/by-id/..."); then
//            configured (time-outs, 9600,N,8,1)
//   ask      drain late answers, send "ask//", read once, decode; a send the
//            port did not take, a read without two bytes and a port found
//            gone are told apart; asked again after a miss where wanted
//   send     one command and its read window
//   switch   a request's commands in order (Apply), stopping at the first the
//            port does not take
//   lost     a port found gone is given up with the reason Gone
//   rules    a request refused whole, or carried out in the order the
//            interlocks need (board_rules.h); pulses ended and relays on
//            longer than their max_on switched off when due
//
// A session works on a link of its own, or on one it is given (the panel's).
// Failures are the link's: LastError() says the step and the system's reason.
#pragma once

#include "board_protocol.h"
#include "board_rules.h"
#include "relay_words.h"
#include "serial_link.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

class PortMap;

enum class AskOutcome {
  Answered,  // two or more bytes came back: `states` holds them
  NotHeld,   // no port is held: nothing was sent
  NotSent,   // the port did not take the whole query
  ReadFailed,  // the read itself failed (not a board that is silent)
  NoAnswer,  // sent and read, but fewer than two bytes came back in the window
  Gone,      // the port went away (it is given up: see DropLost)
};

struct AskResult {
  AskOutcome outcome = AskOutcome::NotHeld;
  RelayStates states{};  // when Answered
  // When Answered: what the session expected the board to hold (Expected()
  // just before the answer; nothing before the board's first answer), and
  // whether the answer is explained: it is the board's previous answer with
  // the first k of the commands taken since carried out, for some k (a board
  // that missed the last commands is explained; one back from a power cut,
  // holding its power-on states, as a rule is not).
  std::optional<RelayStates> expected;
  bool explained = false;
  bool answered() const { return outcome == AskOutcome::Answered; }
  // The port failed under the query (LastError says why), rather than the
  // board not answering.
  bool portFailed() const {
    return outcome == AskOutcome::NotSent || outcome == AskOutcome::ReadFailed ||
           outcome == AskOutcome::Gone;
  }
};

// How a run of commands went: how many the port took, in order, before the
// first it did not take (all of them when `complete`).
struct SwitchResult {
  std::size_t sent = 0;
  bool complete = false;
};

// What a request under the rules came to.
struct ApplyResult {
  std::string refusal;                // the rules refused it: nothing was sent
  std::vector<std::string> commands;  // the plan, in order
  SwitchResult switched;              // how much of it the port took
  // The rest of the plan waits for an interlock's dead time (Begin): it is
  // sent by ContinuePlan once due. Not complete yet.
  bool waiting = false;
  bool refused() const { return !refusal.empty(); }
  bool complete() const { return !refused() && switched.complete; }
};

// A relay switched off because its time was up.
struct Expiry {
  enum class Why { PulseEnded, MaxOn, Ending };
  int relay = 0;
  Why why = Why::PulseEnded;
  Duration onFor{0};  // since it was switched or first seen on
  bool sent = false;  // the port took the off command
};

class BoardSession {
 public:
  using Clock = std::chrono::steady_clock;

  // `port` as above; the session opens nothing yet.
  explicit BoardSession(std::string port);
  // The same on `link`, which the caller keeps (and which outlives this).
  BoardSession(std::string port, Link& link);
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;
  // A link of the session's own is given back; one it was given is not.
  ~BoardSession();

  // Another port for the next Open (the panel's port selection). A held port
  // stays held until Close.
  void SetPort(std::string port);

  // Opens the port under the mapping as it stands now (a device path under a
  // mapping of its own), then configures it; the configuration is issued
  // even when the open failed (its steps then fail on the invalid handle,
  // recording nothing). True when the port is held afterwards; otherwise
  // LastError() says why.
  bool Open();
  bool Held() const { return link_->PortHeld(); }
  // Gives the port back (its own time-outs, then close) if held.
  void Close();

  // Drain, query, read (also after a query not sent, as the window is the
  // board's to answer in), decode; a gone port is given up (DropLost).
  // `asks` > 1 asks again, after the drain, when an answer was missed
  // (NoAnswer) — USB-serial adapters and busy machines can hold a short
  // answer back past the read window.
  AskResult Ask(int asks = 1);
  // One command and its read window. True when the port took all of it; a
  // port found gone afterwards is given up (Held() is then false). Without a
  // held port the calls are still issued, and fail.
  bool Send(std::string_view command);

  // The board's rules (none until set).
  void SetRules(BoardRules rules) { rules_ = std::move(rules); }
  const BoardRules& Rules() const { return rules_; }
  // The clock pulses and max_on are counted on (steady_clock::now by default).
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // Carries out `request` under the rules: refused whole with nothing sent
  // (not even a query); otherwise, where an interlock needs them and
  // `current` is not given, the board's states are asked first (Ask(2); when
  // they stay unknown, every other relay of the group is switched off), then
  // the plan is sent (PlanSwitch), stopping at the first command the port
  // does not take. Apply waits a dead time on the platform's Sleep (for a
  // program that serves one request); Begin, for an event loop, sends the
  // plan up to its first dead time and keeps the rest, which ContinuePlan
  // sends once PlanDue has come. A Begin while a plan waits first finishes
  // that plan, sleeping out its dead time.
  ApplyResult Apply(const SwitchRequest& request,
                    const std::optional<RelayStates>& current = std::nullopt);
  ApplyResult Begin(const SwitchRequest& request,
                    const std::optional<RelayStates>& current = std::nullopt);
  // Switches `relay` on as Apply (Begin) does, and notes that it goes off
  // `length` after the port took its on command (when it took the whole
  // plan).
  ApplyResult StartPulse(int relay, Duration length);
  ApplyResult BeginPulse(int relay, Duration length);
  // When the waiting rest of a plan is due; nothing when no plan waits (a
  // plan waiting is dropped when the port is given back or opened again; on
  // a port found gone, its next step fails).
  std::optional<Clock::time_point> PlanDue() const;
  // Once PlanDue has come: the plan's steps sent up to its next dead time.
  // The whole plan's result so far (`waiting` while steps still wait);
  // before it is due, that result with nothing sent; nothing to report
  // (an empty result) when no plan waits.
  ApplyResult ContinuePlan();
  // The relays in a pulse, in order.
  std::vector<int> Pulsing() const;
  // When the next pulse ends or a relay reaches its max_on; nothing when none
  // is coming or no port is held.
  std::optional<Clock::time_point> NextDeadline() const;
  // Switches off, one command each, every relay whose pulse has ended or
  // which has been on for its max_on by now; nothing without a held port.
  std::vector<Expiry> RunDue();
  // Switches off every relay in a pulse now, as when the program is told to
  // end (Why::Ending).
  std::vector<Expiry> EndPulses();

  // States the board answered outside Ask (a probe of the held port), as an
  // answer to Ask counts for max_on.
  void NoteAnswer(const RelayStates& states) { NoteStates(states); }
  // What the board should hold now: its last answer with the effect of every
  // command the port has taken since. Nothing before its first answer. Kept
  // across a loss and a new open, as the board keeps its relays.
  std::optional<RelayStates> Expected() const;

  // Whether the held port has gone away (unplugged, hung up). Asks only.
  bool Lost();
  // Gives up a port found gone: records Gone as the last error, then closes.
  void DropLost();
  // True once after the session gave up a port found gone (then false again
  // until the next loss), for a caller that shows it.
  bool TakeLoss() { return std::exchange(lossUnseen_, false); }
  // Unasked bytes thrown away (after the event descriptor woke), then: true
  // when the port has gone away, and it is given up.
  bool CheckLost();
  // A descriptor that becomes readable when bytes arrive unasked or the port
  // goes away; -1 when none is held.
  int EventDescriptor();

  // "COM1", or the path given.
  const std::string& PortName() const { return portName_; }
  // The device held, links resolved at the open ("" when none).
  const std::string& Device() const { return link_->HeldPortPath(); }
  // The device as mapped now (links not resolved), "" when none.
  std::string MappedPath() const;
  // "COM1 (/dev/ttyUSB0)": the device held, else the one mapped now.
  std::string Described() const;
  // "COM1 (/dev/ttyUSB0): <reason>" for the last failure.
  std::string DescribeFailure() const;
  const LinkError& LastError() const { return link_->LastError(); }
  // Records a failure found above the link (the board did not answer).
  void RecordError(LinkStep step) { link_->RecordError(step); }

  Link& link() { return *link_; }

 private:
  std::string port_;
  std::string portName_;
  std::unique_ptr<Link> own_;
  Link* link_;
  bool lossUnseen_ = false;

  // What the session knows of each relay's time on: since when it has been
  // on (switched by this session or first seen on), and when its pulse ends.
  // Kept across a loss and a new open: the board may still have them on.
  void NoteCommand(std::string_view command);
  void NoteStates(const RelayStates& states);
  Expiry SwitchOff(int relay, Expiry::Why why);
  BoardRules rules_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::array<std::optional<Clock::time_point>, kRelayCount> onSince_;
  std::array<std::optional<Clock::time_point>, kRelayCount> pulseEnds_;
  Clock::time_point lastTaken_{};  // when the port last took a whole command
  // A plan under way: its steps, the next to send, when it is due, and the
  // pulse it starts (the relay and its length).
  struct PendingPlan {
    ApplyResult result;
    std::vector<Step> steps;
    std::size_t next = 0;
    Clock::time_point due{};
    std::optional<std::pair<int, Duration>> pulse;
  };
  std::optional<PendingPlan> plan_;
  ApplyResult Plan(const SwitchRequest& request, const std::optional<RelayStates>& current,
                   std::optional<std::pair<int, Duration>> pulse);
  // Sends the plan's steps from the next one; a dead time before a step
  // stops it there (`pauseServed`: the one before the next step has passed).
  ApplyResult Advance(bool pauseServed);
  // The waiting plan carried out to its end, sleeping out its dead times.
  ApplyResult FinishWaiting(ApplyResult result);
  // The board's last answer and the commands the port took since (at most
  // kMaxTakenKept: older ones are folded into the answer).
  std::optional<RelayStates> answered_;
  std::vector<std::string> takenSince_;
  bool Explains(const RelayStates& states) const;
};

}  // namespace relay
