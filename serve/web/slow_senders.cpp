#include "slow_senders.h"

#include <sys/socket.h>

#include <vector>

namespace serve::web {

SlowSenderGuard::SlowSenderGuard(Clock::duration limit, Clock::duration keptAlive,
                                 std::function<void(const std::string& client)> cutOff)
    : limit_(limit), keptAlive_(keptAlive), cutOff_(std::move(cutOff)), thread_([this] { Watch(); }) {}

SlowSenderGuard::~SlowSenderGuard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void SlowSenderGuard::Opened(const void* connection, int fd, std::string client) {
  std::lock_guard lock(mutex_);
  connections_[connection] = {fd, std::move(client), Clock::now(), false};
}

void SlowSenderGuard::Received(const void* connection) {
  std::lock_guard lock(mutex_);
  if (const auto found = connections_.find(connection); found != connections_.end()) found->second.since.reset();
}

void SlowSenderGuard::Answered(const void* connection) {
  std::lock_guard lock(mutex_);
  if (const auto found = connections_.find(connection); found != connections_.end()) {
    found->second.since = Clock::now();
    found->second.answered = true;
  }
}

void SlowSenderGuard::Closed(const void* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void SlowSenderGuard::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stop_.wait_for(lock, std::chrono::milliseconds(250));
    std::vector<std::string> cut;
    const auto now = Clock::now();
    for (auto& [connection, timed] : connections_) {
      if (!timed.since || now - *timed.since <= (timed.answered ? keptAlive_ : limit_)) continue;
      // The server notices and closes it; until then it stays registered,
      // so its descriptor cannot be another's yet.
      ::shutdown(timed.fd, SHUT_RDWR);
      timed.since.reset();
      if (!timed.answered) cut.push_back(timed.client);
    }
    lock.unlock();
    for (const std::string& client : cut) cutOff_(client);
    lock.lock();
  }
}

}  // namespace serve::web
