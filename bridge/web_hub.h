// Where the web side meets the serving loop. The loop keeps a view of every
// board (what the board last answered, whether it is there) and takes the
// commands the web side hands in; each command is answered once: with the
// board's state as the board verified it, or why not. Every change of a
// board's view goes to every event subscriber. Thread-safe: the loop on one
// side, the HTTP server's connection threads on the other.
#pragma once

#include "bridge_topics.h"

#include <array>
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
  std::array<std::optional<bool>, 16> on;  // nothing: not known
  std::array<std::string, 16> names;       // "" when not named
  std::array<bool, 16> pulses{};           // a pulse is configured
  bool operator==(const BoardView&) const = default;
};

// {"name":..,"port":..,"device":..,"available":..,"relays":[{"relay":1,"name":"Pump","on":true,"pulse":false},..]}
std::string BoardViewJson(const BoardView& view);

struct WebAnswer {
  int status = 200;
  std::string body;  // JSON
};
// {"error": text}
std::string ErrorJson(const std::string& text);

struct WebCommand {
  std::string board;
  SetRequest request;
  std::promise<WebAnswer> answer;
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
  std::future<WebAnswer> Submit(const std::string& board, const SetRequest& request);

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
