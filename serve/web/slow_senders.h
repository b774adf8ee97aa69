// The web server's connections, watched: how many one client holds, how
// many wait for a request, and how long a request takes to arrive.
//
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
//
// A client (an IPv6 address by its /64, as the login limiter counts them)
// holds at most `perClient` connections: one more is shut down as it opens.
// At most `maxWaiting` connections wait for a request (one arriving, or the
// next on a kept-alive connection) in all: a new connection beyond that
// makes room by cutting the one that has waited longest, so that the
// server's connections are never all held by half-sent requests, and a new
// client that sends its request at once is always served.
#pragma once

#include <chrono>
#include <cstddef>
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
  struct Limits {
    Clock::duration limit;
    Clock::duration keptAlive;
    std::size_t perClient;   // 0: no limit (the local socket: one "client")
    std::size_t maxWaiting;
  };
  // `cutOff` is told the client's address of each connection cut off or
  // refused, and a sentence for the log ("cut off a connection from
  // 127.0.0.3: its request took over 10 s to arrive"), on the thread that
  // did it; it must not call back into the guard.
  SlowSenderGuard(Limits limits, std::function<void(const std::string& client, const std::string& why)> cutOff);
  ~SlowSenderGuard();
  SlowSenderGuard(const SlowSenderGuard&) = delete;
  SlowSenderGuard& operator=(const SlowSenderGuard&) = delete;

  // `connection` identifies the connection; its socket is `fd` until Closed,
  // which must come before the socket is closed. A connection past its
  // client's limit is shut down at once (and Closed as any other).
  void Opened(const void* connection, int fd, std::string client);
  void Received(const void* connection);
  void Answered(const void* connection);
  void Closed(const void* connection);

 private:
  struct Timed {
    int fd;
    std::string client;
    std::string key;                         // the client as counted
    std::optional<Clock::time_point> since;  // the request's first moment, while it arrives
    bool answered = false;                   // a request before it was answered
  };
  void Watch();
  // The waiting connection that has waited longest; end() when none.
  std::map<const void*, Timed>::iterator LongestWaiting();
  Limits limits_;
  std::function<void(const std::string&, const std::string&)> cutOff_;
  std::map<std::string, std::size_t> perClient_;  // open connections by key
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::map<const void*, Timed> connections_;
  std::thread thread_;
};

}  // namespace serve::web
