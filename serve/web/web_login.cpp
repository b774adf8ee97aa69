/*
 * Checks Basic credentials and makes clients that keep failing wait. Reserve drops old counts,
 * finds the longest wait that applies and, if there is none, counts the try as failed at once.
 * Succeeded undoes that with the same Try, which holds the earlier values; after a wrong login the
 * caller does nothing more. The public methods of LoginGuard take mutex_, and its private helpers
 * rely on it being held.
 */
#include "web_login.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <utility>
#include <cstdio>

namespace serve::web {
namespace {

// Must stay above kLongestWait: a count forgotten while its wait still ran would give the client
// its free tries back early.
constexpr auto kForgetAfter = std::chrono::minutes(15);
constexpr auto kLongestWait = std::chrono::seconds(300);

// Compares without stopping at the first difference, so the time taken
// says nothing of how much of a password was right.
bool SameBytes(std::string_view a, std::string_view b) {
  // Unequal lengths are noted first, and the loop still runs over the whole of `a`, with 0
  // standing in past the end of `b`. The time therefore follows the length of what the client
  // sent.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ = static_cast<unsigned char>(differ | (a[i] ^ (i < b.size() ? b[i] : 0)));
  }
  return differ == 0;
}

}  // namespace

bool BasicLoginMatches(std::string_view authorization, const std::string& user, const std::string& password) {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.size() <= kBasic.size() || authorization.size() > 1024) return false;
  std::string scheme(authorization.substr(0, kBasic.size()));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "basic ") return false;
  std::string encoded(authorization.substr(kBasic.size()));
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(encoded.data()), static_cast<unsigned>(encoded.size())};
  gnutls_datum_t out{nullptr, 0};
  // On success the decoder allocates out.data, which is copied with its size and then freed.
  if (gnutls_base64_decode2(&in, &out) != GNUTLS_E_SUCCESS) return false;
  const std::string given(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return SameBytes(given, user + ":" + password);
}

std::string FailureKey(const std::string& address) {
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
  const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, bytes)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return text;
  }
  char text[64];
  // The first eight bytes make four groups, and zero groups are written out: "::1" gives
  // "0:0:0:0::/64".
  std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", bytes[0] << 8 | bytes[1], bytes[2] << 8 | bytes[3],
                bytes[4] << 8 | bytes[5], bytes[6] << 8 | bytes[7]);
  return text;
}

void LoginGuard::Prune(Clock::time_point now) {
  std::erase_if(recentClients_, [&](const auto& entry) { return now - entry.second > std::chrono::minutes(1); });
  std::erase_if(counts_, [&](const auto& entry) { return now - entry.second.last > kForgetAfter; });
}

LoginGuard::Clock::duration LoginGuard::WaitOf(const std::string& key, Clock::time_point now) const {
  const auto found = counts_.find(key);
  if (found == counts_.end() || found->second.failures < kFreeTries) return Clock::duration(0);
  // The 5th failure gives 0 doublings and 1 s, the 8th 3 and 8 s, the 13th 8 and 256 s; the 14th
  // would give 512 s and is cut to 300 s. The limit of 9 keeps the shift small however high the
  // count goes.
  const int doublings = std::min(found->second.failures - kFreeTries, 9);
  const auto pause = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongestWait);
  // Negative once the wait is over; Reserve takes the maximum with zero.
  return found->second.last + pause - now;
}

LoginGuard::Clock::time_point LoginGuard::Fail(const std::string& key, Clock::time_point now) {
  if (counts_.size() >= kMaxTracked && counts_.find(key) == counts_.end()) {
    counts_.erase(std::min_element(counts_.begin(), counts_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
  }
  Count& count = counts_[key];
  ++count.failures;
  // Hands back the time it overwrites, for TakeBack to restore; for a new key that is the clock's
  // zero point.
  return std::exchange(count.last, now);
}

void LoginGuard::TakeBack(const std::string& key, Clock::time_point last) {
  const auto found = counts_.find(key);
  if (found == counts_.end()) return;
  // A success removes just its own count: after 3 failures the try made it 4, and this brings it
  // back to 3.
  if (--found->second.failures <= 0) {
    counts_.erase(found);
  } else {
    found->second.last = last;
  }
}

std::chrono::seconds LoginGuard::Reserve(const std::string& address, const std::string& user, Clock::time_point now,
                                         Try& reserved) {
  std::lock_guard lock(mutex_);
  Prune(now);
  reserved = Try{FailureKey(address), user.empty() ? std::string() : "user " + user + " from " + FailureKey(address)};
  Clock::duration wait{0};
  if (static_cast<int>(recentClients_.size()) > kBusyFailures) wait = lastFailure_ + std::chrono::seconds(1) - now;
  wait = std::max(wait, WaitOf(reserved.client, now));
  if (!reserved.pair.empty()) wait = std::max(wait, WaitOf(reserved.pair, now));
  // Rounded up, since 0.4 s rounded down would be 0, which the caller reads as leave to try.
  if (wait > Clock::duration(0)) return std::chrono::ceil<std::chrono::seconds>(wait);
  // Counted now: a try beside it sees this one's failure.
  reserved.clientLast = Fail(reserved.client, now);
  if (!reserved.pair.empty()) reserved.pairLast = Fail(reserved.pair, now);
  const auto recent = recentClients_.find(reserved.client);
  reserved.firstOfClient = recent == recentClients_.end();
  if (!reserved.firstOfClient) reserved.previous = recent->second;
  // When the map is full a new client is not added, but known ones are still brought up to date.
  if (recentClients_.size() < kMaxTracked || !reserved.firstOfClient) recentClients_[reserved.client] = now;
  // The caller reads `now` before the lock is taken, so tries can arrive out of order; the maximum
  // keeps this from going back.
  lastFailure_ = std::max(lastFailure_, now);
  return std::chrono::seconds(0);
}

void LoginGuard::Succeeded(const Try& reserved) {
  std::lock_guard lock(mutex_);
  TakeBack(reserved.client, reserved.clientLast);
  if (!reserved.pair.empty()) TakeBack(reserved.pair, reserved.pairLast);
  if (reserved.firstOfClient) {
    recentClients_.erase(reserved.client);
  } else if (const auto recent = recentClients_.find(reserved.client); recent != recentClients_.end()) {
    recent->second = reserved.previous;
  }
}

std::size_t LoginGuard::Tracked() {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

}  // namespace serve::web
