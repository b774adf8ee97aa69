// Where the HTTP server's threads meet the service's loop. The loop keeps a
// view of every board here (what the board last answered, whether it is
// there) and takes the commands the web side hands in; each command is
// answered once (command.h). Every change of a board's view goes to every
// event subscriber. Thread-safe: the loop on one side, the HTTP server's
// connection threads on the other.
#pragma once

#include "board_view.h"
#include "command.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace serve::web {

// Who sent a web request: through --http, "user U from ADDRESS", "token T
// from ADDRESS" (or "from ADDRESS" without a login); through the local
// socket, the peer. Each command of the socket's, and of a login of
// --http-users, is logged with it once carried out.
struct WebOrigin {
  bool local = false;
  std::string who;
  bool logged = false;  // a login of --http-users
  // Whose share of a board's queue its commands take: the login ("user
  // bob"), else the address (an IPv6 /64) or the local user ("uid 1000").
  std::string sender;
};

// A command handed in: its outcome to come, and the reply that holds its
// claim.
struct Submitted {
  std::future<Outcome> outcome;
  std::shared_ptr<Reply> reply;
};

class WebHub {
 public:
  // `wakeFd` (an eventfd) is written when a command waits.
  explicit WebHub(int wakeFd) : wakeFd_(wakeFd) {}

  // The loop's side. A changed view is sent to every subscriber.
  void Update(const BoardView& view);
  std::vector<Request> TakeCommands();
  // The boards that had a heartbeat since the last call.
  std::vector<std::string> TakeHeartbeats();

  // The web side.
  std::vector<BoardView> Boards();
  Submitted Submit(const std::string& board, const Command& command, const WebOrigin& origin = {});
  // A client's sign of life for the board's failsafe.
  void Heartbeat(const std::string& board);

  // Events: each subscriber gets every board's view first, then every change.
  struct Subscriber {
    std::deque<BoardView> events;
    bool closed = false;
  };
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // The next event for `subscriber`, waiting up to `patience`; nothing when
  // none came (or the hub closed: then `closed` is true).
  std::optional<BoardView> Next(Subscriber& subscriber, std::chrono::milliseconds patience);
  // Ends every event stream (the server is stopping).
  void Close();

 private:
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BoardView> views_;
  std::vector<Request> commands_;
  std::vector<std::string> heartbeats_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

}  // namespace serve::web
