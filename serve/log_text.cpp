/*
 * Cleans client text for log lines, and limits each client's lines by counting them in one-second
 * windows kept under a mutex.
 */
#include "log_text.h"

#include <utility>

namespace serve {

std::string Shown(std::string_view text) {
  std::string shown;
  for (const char c : text.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 40) shown += "...";
  return shown;
}

std::optional<long> LineLimiter::Take(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Only a new client at the limit makes room; if no entry is stale, the first in key order goes,
  // and its count of left-out lines with it.
  if (clients_.size() >= kMaxClients && clients_.find(client) == clients_.end()) {
    std::erase_if(clients_, [&](const auto& entry) { return now - entry.second.second > std::chrono::seconds(10); });
    if (clients_.size() >= kMaxClients) clients_.erase(clients_.begin());
  }
  Client& c = clients_[client];
  if (now - c.second >= std::chrono::seconds(1)) {
    c.second = now;
    c.lines = 0;
  }
  if (c.lines >= kPerSecond) {
    ++c.left;
    return std::nullopt;
  }
  ++c.lines;
  // After 13 tries in one second three were left out; the next line let through returns 3 and sets
  // the count back to 0.
  return std::exchange(c.left, 0);
}

}  // namespace serve
