// What a client sent, made safe to put in a log line: at most 40
// characters, anything but printable ASCII as '?', so that no escape
// sequence or line end from a client reaches a terminal or the journal.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace serve {

std::string Shown(std::string_view text);

// Ten log lines a second for each client, so that a flood of refusals
// cannot flood the log: Take says whether a line for `client` goes out now,
// and how many of its lines were left out since its last one. At most
// kMaxClients clients are kept (those quiet for a while go first).
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerSecond = 10;
  static constexpr std::size_t kMaxClients = 1024;
  // Nothing: leave the line out. Otherwise the lines left out before it.
  std::optional<long> Take(const std::string& client, Clock::time_point now);

 private:
  struct Client {
    Clock::time_point second{};  // the start of its current second
    int lines = 0;               // shown in it
    long left = 0;               // left out since the last shown
  };
  std::mutex mutex_;
  std::map<std::string, Client> clients_;
};

}  // namespace serve
