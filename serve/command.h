// What a front-end asks of a board, and how the board's worker answers it.
#pragma once

#include "board_rules.h"
#include "board_view.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace serve {

struct Command {
  enum class Action { On, Off, Toggle, Pulse };
  bool all = false;  // all sixteen (never with Toggle or Pulse)
  int relay = 0;     // 1-16 when not all
  Action action = Action::On;
  std::optional<relay::Duration> length;  // a Pulse's own; else the relay's configured one
};

// What a command came to, in the status codes of HTTP, which every
// front-end reads: 200 carried out and verified (`view` is the board as
// verified, with the relays as asked); 400 it cannot be carried out as given;
// 404 no such board; 409 refused by a rule, or switched since by a rule or
// a later command (`error` names which); 503 the board is not there, did not
// answer or did not carry it out, or too many commands wait for it
// (`retryAfterSeconds`).
struct Outcome {
  int status = 200;
  std::string error;
  std::optional<BoardView> view;
  int retryAfterSeconds = 0;
};

// An outcome other than 200.
inline Outcome Failure(int status, std::string error, int retryAfterSeconds = 0) {
  return {status, std::move(error), std::nullopt, retryAfterSeconds};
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
