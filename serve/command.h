// What a front-end asks of a board, and how the board's worker answers it.
#pragma once

#include "board_rules.h"
#include "board_view.h"
#include "switch_record.h"

#include <atomic>
#include <bitset>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace serve {

struct Command {
  // Several: each relay of `several` its own On, Off or Toggle, or with
  // `exact` the whole board brought to those states.
  enum class Action { On, Off, Toggle, Pulse, Several };
  bool all = false;  // all sixteen (never with Toggle or Pulse)
  int relay = 0;     // 1-16 when not all
  Action action = Action::On;
  std::optional<relay::Duration> length;  // a Pulse's own; else the relay's configured one
  std::vector<std::pair<int, Action>> several;
  std::optional<relay::RelayStates> exact;
  // What it was asked as, for the log and the history: "scene evening",
  // "group lights"; "" for relays asked for by themselves.
  std::string label;
  // The only relays its sender may switch (an operator's), and who that is
  // ("user carol"): a command whose plan would switch any other relay, an
  // interlock's partner among them, is refused whole (Forbidden) with
  // nothing sent. Nothing: any relay.
  std::optional<std::bitset<relay::kRelayCount>> only;
  std::string onlyWho;
};

// Why a command was not carried out as asked, for clients that act on it
// (relayctl's exit status): each has its status code of HTTP.
enum class Cause {
  Invalid,   // 400: it cannot be carried out as given
  Refused,   // 409: a rule refuses it; nothing was sent
  Changed,   // 409: switched otherwise since, by a rule or a later command
  NotDone,   // 503: the board answers, but did not carry it out
  NoAnswer,  // 503: the board does not answer
  NotThere,  // 503: the board's port is not there, or failed
  Busy,      // 503: too many commands wait for the board
  Forbidden, // 403: it would switch a relay its sender may not; nothing was sent
};
int StatusOf(Cause cause);
// "invalid", "refused", "changed", "not-done", "no-answer", "not-there", "busy",
// "forbidden"
const char* CauseWord(Cause cause);

// What a command came to, in the status codes of HTTP, which every
// front-end reads: 200 carried out and verified (`view` is the board as
// verified, with the relays as asked); otherwise `cause` says why not, and
// `error` in words (with `retryAfterSeconds` when it is worth trying again
// later).
struct Outcome {
  int status = 200;
  std::string error;
  std::optional<BoardView> view;
  int retryAfterSeconds = 0;
  std::optional<Cause> cause;
  // With 200: the relays the board's rules switched off before those asked
  // for (an interlock's partners), in the order they went.
  std::vector<int> switchedOffFirst;
};

// An outcome other than 200.
inline Outcome Failure(Cause cause, std::string error, int retryAfterSeconds = 0) {
  return {StatusOf(cause), std::move(error), std::nullopt, retryAfterSeconds, cause, {}};
}

// Who has a command that someone waits for: it waits in the queue until its
// board's worker takes it (then it is carried out and answered) or the one
// who sent it stops waiting (then it is never carried out). Exactly one of
// the two wins.
class CommandClaim {
 public:
  // The worker: true when the command may be carried out now.
  bool Take() { return Settle(kTaken); }
  // The sender: true when the command will never be carried out.
  bool GiveUp() { return Settle(kGivenUp); }
  bool GivenUp() const { return state_.load() == kGivenUp; }

 private:
  static constexpr int kWaiting = 0, kTaken = 1, kGivenUp = 2;
  bool Settle(int to) {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<int> state_{kWaiting};
};

// Where a command's outcome goes, once.
struct Reply {
  std::promise<Outcome> outcome;
  CommandClaim claim;
};

// Where a command came from, as the logs say it.
struct Source {
  std::string noun;  // "MQTT message": "3 MQTT messages dropped: ..."
  std::string by;    // "a later MQTT message": "relay 6 is off ...: switched since by ..."
  // Who sent it, for sources whose every command is logged once it is
  // carried out: "uid 1000 (relayctl, pid 4242)"; "" for no such line.
  std::string from;
  // For the history (switch_record.h): which front-end, and who: the topic,
  // "user U from ADDRESS", the peer.
  history::Source kind = history::Source::Mqtt;
  std::string detail;
  // Whose share of a board's queue it takes (command_queue.h): "user bob",
  // an address (an IPv6 /64), "uid 1000", "mqtt", "schedule".
  std::string sender;
};

struct Request {
  std::string board;
  Command command;
  Source source;
  // Nothing when nobody waits for the outcome: then what goes wrong is
  // logged.
  std::shared_ptr<Reply> reply;
};

}  // namespace serve
