/*
 * Times connections and shuts down the sockets of those that wait too long or are too many. A
 * connection goes through Opened, then Received and Answered for its requests, then Closed; its
 * `since` is set only while it waits for a request, and both the count of waiting connections and
 * Watch go by that. One mutex covers the maps, and `cutOff` is called after it is released, so a
 * slow callback does not hold it. Closing a socket is left to the server.
 */
#include "slow_senders.h"

#include "web_login.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace serve::web {

// thread_ is the last member, so all that Watch reads is built before it starts.
SlowSenderGuard::SlowSenderGuard(Limits limits,
                                 std::function<void(const std::string& client, const std::string& why)> cutOff)
    : limits_(limits), cutOff_(std::move(cutOff)), thread_([this] { Watch(); }) {}

SlowSenderGuard::~SlowSenderGuard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void SlowSenderGuard::Opened(const void* connection, int fd, std::string client) {
  std::vector<std::pair<std::string, std::string>> said;
  {
    std::lock_guard lock(mutex_);
    std::string key = limits_.perClient == 0 ? std::string() : FailureKey(client);
    std::size_t& held = perClient_[key];
    // A refused connection is counted too, because Closed takes it off again like any other.
    ++held;
    Timed& timed = connections_[connection] = {fd, client, key, Clock::now(), false};
    if (limits_.perClient != 0 && held > limits_.perClient) {
      ::shutdown(fd, SHUT_RDWR);
      timed.since.reset();
      said.emplace_back(client, "refused a connection from " + client + ": " + std::to_string(limits_.perClient) +
                                    " are open from " + (key == client ? "that address" : key) + " already");
    } else {
      std::size_t waiting = 0;
      // The new one is in the map already: with maxWaiting 3, the fourth to wait makes 4, and the
      // oldest goes.
      for (const auto& [other, watched] : connections_) waiting += watched.since.has_value() ? 1U : 0U;
      if (waiting > limits_.maxWaiting) {
        // Room for this one: the connection that has waited longest goes.
        const auto longest = LongestWaiting();
        ::shutdown(longest->second.fd, SHUT_RDWR);
        longest->second.since.reset();
        said.emplace_back(longest->second.client,
                          "cut off a connection from " + longest->second.client + ", the one that waited longest "
                              "for its request: " + std::to_string(limits_.maxWaiting) + " connections wait for one");
      }
    }
  }
  for (const auto& [who, why] : said) cutOff_(who, why);
}

std::map<const void*, SlowSenderGuard::Timed>::iterator SlowSenderGuard::LongestWaiting() {
  auto longest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.since && (longest == connections_.end() || *it->second.since < *longest->second.since)) {
      longest = it;
    }
  }
  return longest;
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

// Takes the mutex, so once this returns Watch can no longer reach the descriptor, which may then
// be closed and its number reused.
void SlowSenderGuard::Closed(const void* connection) {
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  if (const auto held = perClient_.find(found->second.key); held != perClient_.end() && --held->second == 0) {
    // Erased at zero, so the map holds only clients that are connected now.
    perClient_.erase(held);
  }
  connections_.erase(found);
}

void SlowSenderGuard::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stop_.wait_for(lock, std::chrono::milliseconds(250));
    std::vector<std::string> cut;
    const auto now = Clock::now();
    for (auto& [connection, timed] : connections_) {
      // Looked at about every 250 ms, so a 10 s limit acts at roughly 10.25 s at the latest.
      if (!timed.since || now - *timed.since <= (timed.answered ? limits_.keptAlive : limits_.limit)) continue;
      // The server notices and closes it; until then it stays registered,
      // so its descriptor cannot be another's yet.
      ::shutdown(timed.fd, SHUT_RDWR);
      // Without this, the next pass would cut and report it again.
      timed.since.reset();
      // An idle kept-alive connection ends without a word to cutOff.
      if (!timed.answered) cut.push_back(timed.client);
    }
    lock.unlock();
    const std::string took = ": its request took over " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.limit).count()) +
                             " s to arrive";
    for (const std::string& client : cut) cutOff_(client, "cut off a connection from " + client + took);
    lock.lock();
  }
}

}  // namespace serve::web
