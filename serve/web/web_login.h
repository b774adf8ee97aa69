// Logins to relayctl serve --http: HTTP Basic credentials compared whole, as
// bytes with their lengths (a NUL in what a client sends never cuts a
// password short), and the limit on guessing them.
//
// Failed logins are counted per client (an IPv6 address by its /64, which
// one client holds whole) and per user and client together. A count's first
// kFreeTries failures cost nothing; after them its client (or that user from
// that client) waits before each try, 1 s doubling with every failure up to
// 5 min, counted from its last failure: the right password still gets in
// after the wait, and from another client at once, so nobody is locked out
// by another's guessing. While more than kBusyFailures clients failed within
// a minute (guessing from many addresses; one client counts once, however
// often it fails), every client waits at least 1 s after the last failure.
// A try is counted as failed before its password is checked, so that tries
// sent side by side cannot all pass one limit; a login that succeeds takes
// its count back. A count is forgotten 15 min after its last failure; at
// most kMaxTracked counts are kept (the one whose last failure is oldest
// goes first).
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
  static constexpr int kBusyFailures = 100;  // clients failing within a minute
  static constexpr std::size_t kMaxTracked = 4096;

  // A try counted before its check, for Succeeded to take back.
  struct Try {
    std::string client;  // the counts' keys
    std::string pair;    // "" without a user name
    Clock::time_point clientLast{};  // their last failures before it
    Clock::time_point pairLast{};
    bool firstOfClient = false;    // the client's first failure within the minute
    Clock::time_point previous{};  // else its failure before
  };

  // How long a login from `address` as `user` ("" when it names none) must
  // still wait; zero when it may try now, and then the try is counted as
  // failed (`reserved`) until Succeeded takes it back.
  std::chrono::seconds Reserve(const std::string& address, const std::string& user, Clock::time_point now,
                               Try& reserved);
  // The reserved try's login was right.
  void Succeeded(const Try& reserved);
  // How many counts are kept (clients, and users with clients).
  std::size_t Tracked();

 private:
  struct Count {
    int failures = 0;
    Clock::time_point last{};
  };
  void Prune(Clock::time_point now);
  Clock::duration WaitOf(const std::string& key, Clock::time_point now) const;
  // Counts a failure of `key`; its last failure before (or none).
  Clock::time_point Fail(const std::string& key, Clock::time_point now);
  void TakeBack(const std::string& key, Clock::time_point last);
  std::mutex mutex_;
  std::map<std::string, Count> counts_;
  std::map<std::string, Clock::time_point> recentClients_;  // each client's last failure within a minute
  Clock::time_point lastFailure_{};
};

}  // namespace serve::web
