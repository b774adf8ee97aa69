// Connections whose request takes too long to arrive are cut off, however
// they trickle: libmicrohttpd's own time-out restarts at every byte, so a
// client sending one byte every few seconds would hold a connection (and its
// thread) for as long as it likes. Here a connection's first request,
// headers and body, has `limit` from the connection's opening until it is
// all there; a later request on a kept-alive connection has `keptAlive` from
// the end of the answer before it (a browser keeps an idle connection for
// its next request). Past that, a thread of its own shuts the connection's
// socket down, and the server closes it. A request all there (an event
// stream included) is no longer timed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace serve::web {

class SlowSenderGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // `cutOff` is told the client's address of each connection cut off on its
  // first request (on the guard's thread).
  SlowSenderGuard(Clock::duration limit, Clock::duration keptAlive,
                  std::function<void(const std::string& client)> cutOff);
  ~SlowSenderGuard();
  SlowSenderGuard(const SlowSenderGuard&) = delete;
  SlowSenderGuard& operator=(const SlowSenderGuard&) = delete;

  // `connection` identifies the connection; its socket is `fd` until Closed,
  // which must come before the socket is closed.
  void Opened(const void* connection, int fd, std::string client);
  void Received(const void* connection);
  void Answered(const void* connection);
  void Closed(const void* connection);

 private:
  struct Timed {
    int fd;
    std::string client;
    std::optional<Clock::time_point> since;  // the request's first moment, while it arrives
    bool answered = false;                   // a request before it was answered
  };
  void Watch();
  Clock::duration limit_;
  Clock::duration keptAlive_;
  std::function<void(const std::string&)> cutOff_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::map<const void*, Timed> connections_;
  std::thread thread_;
};

}  // namespace serve::web
