// Where the web side meets the serving loop. The loop keeps a view of every
// board (what the board last answered, whether it is there) and takes the
// commands the web side hands in; each command is answered once: with the
// board's state as the board verified it, or why not. Every change of a
// board's view goes to every event subscriber. Thread-safe: the loop on one
// side, the HTTP server's connection threads on the other.
#pragma once

#include "bridge_topics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace relayctl {

struct BoardView {
  std::string name;
  std::string port;
  std::string device;
  bool available = false;
  std::array<std::optional<bool>, relay::kRelayCount> on;  // nothing: not known
  std::array<std::string, relay::kRelayCount> names;       // "" when not named
  std::array<bool, relay::kRelayCount> pulses{};           // a pulse is configured
  bool operator==(const BoardView&) const = default;
};

// {"name":..,"port":..,"device":..,"available":..,"relays":[{"relay":1,"name":"Pump","on":true,"pulse":false},..]}
std::string BoardViewJson(const BoardView& view);

struct WebAnswer {
  int status = 200;
  std::string body;  // JSON
  int retryAfterSeconds = 0;  // for a refusal that may go another time
};
// {"error": text}
std::string ErrorJson(const std::string& text);

// Who has a web command: it waits in the queue until the loop takes it
// (then it is carried out and answered) or its client stops waiting (then it
// is never carried out). Exactly one of the two wins.
class CommandClaim {
 public:
  // The loop: true when the command may be carried out now.
  bool Take() { return Settle(kTaken); }
  // The web side: true when the command will never be carried out.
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

struct WebCommand {
  std::string board;
  SetRequest request;
  std::promise<WebAnswer> answer;
  std::shared_ptr<CommandClaim> claim = std::make_shared<CommandClaim>();
};

// A command handed in: its answer to come, and its claim.
struct Submitted {
  std::future<WebAnswer> answer;
  std::shared_ptr<CommandClaim> claim;
};

class WebHub {
 public:
  // `wakeFd` (an eventfd) is written when a command waits.
  explicit WebHub(int wakeFd) : wakeFd_(wakeFd) {}

  // The loop's side. A changed view is sent to every subscriber.
  void Update(const BoardView& view);
  std::vector<std::unique_ptr<WebCommand>> TakeCommands();

  // The web side.
  std::vector<BoardView> Boards();
  Submitted Submit(const std::string& board, const SetRequest& request);

  // Events: each subscriber gets every board's view first, then every change.
  struct Subscriber {
    std::deque<std::string> events;  // board views as JSON
    bool closed = false;
  };
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // The next event for `subscriber`, waiting up to `patience`; nothing when
  // none came (or the hub closed: then `closed` is true).
  std::optional<std::string> Next(Subscriber& subscriber, std::chrono::milliseconds patience);
  // Ends every event stream (the server is stopping).
  void Close();

 private:
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BoardView> views_;
  std::vector<std::unique_ptr<WebCommand>> commands_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

}  // namespace relayctl
