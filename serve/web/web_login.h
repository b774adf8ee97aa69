// Logins to relayctl serve --http: HTTP Basic credentials compared whole, as
// bytes with their lengths (a NUL in what a client sends never cuts a
// password short), and the limit on guessing them.
//
// Failed logins are counted per client (an IPv6 address by its /64, which
// one client holds whole) and in all. A client's first kFreeTries failures
// cost nothing; after them it waits before each try, 1 s doubling with every
// failure up to 5 min, counted from its last failure: the right password
// still gets in after the wait, so nobody behind the same address is locked
// out for good. While more than kBusyFailures failures a minute come from
// all clients together (guessing from many addresses), every client waits
// at least 1 s after the last of them. A client's count is forgotten 15 min
// after its last failure; at most kMaxTracked clients are kept (the one whose
// last failure is oldest goes first).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace serve::web {

// Whether `authorization` (the header's value) is "Basic " followed by the
// base64 of exactly `user` ":" `password`.
bool BasicLoginMatches(std::string_view authorization, const std::string& user, const std::string& password);

// The client failures are counted under: an IPv4 address as it is, an IPv6
// address as its /64 ("2001:db8:1:2::/64"), an IPv4-mapped one as IPv4.
std::string FailureKey(const std::string& address);

class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeTries = 5;
  static constexpr int kBusyFailures = 100;  // a minute, from all clients
  static constexpr std::size_t kMaxTracked = 4096;

  // How long `address` must still wait before it may try a login; zero when
  // it may try now.
  std::chrono::seconds WaitBeforeTry(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  // How many clients are kept.
  std::size_t Tracked();

 private:
  struct Client {
    int failures = 0;
    Clock::time_point last{};
  };
  void Prune(Clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, Client> clients_;
  std::deque<Clock::time_point> recent_;  // every failure of the last minute
};

}  // namespace serve::web
