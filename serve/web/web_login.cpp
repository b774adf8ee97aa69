#include "web_login.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdio>

namespace serve::web {
namespace {

constexpr auto kForgetAfter = std::chrono::minutes(15);
constexpr auto kLongestWait = std::chrono::seconds(300);

// Compares without stopping at the first difference, so the time taken
// says nothing of how much of a password was right.
bool SameBytes(std::string_view a, std::string_view b) {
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
  std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", bytes[0] << 8 | bytes[1], bytes[2] << 8 | bytes[3],
                bytes[4] << 8 | bytes[5], bytes[6] << 8 | bytes[7]);
  return text;
}

void LoginGuard::Prune(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() > std::chrono::minutes(1)) recent_.pop_front();
  std::erase_if(clients_, [&](const auto& entry) { return now - entry.second.last > kForgetAfter; });
}

std::chrono::seconds LoginGuard::WaitBeforeTry(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Prune(now);
  Clock::duration wait{0};
  if (static_cast<int>(recent_.size()) > kBusyFailures) wait = recent_.back() + std::chrono::seconds(1) - now;
  const auto found = clients_.find(FailureKey(address));
  if (found != clients_.end() && found->second.failures >= kFreeTries) {
    const int doublings = std::min(found->second.failures - kFreeTries, 9);
    const auto pause = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongestWait);
    wait = std::max(wait, found->second.last + pause - now);
  }
  return wait > Clock::duration(0) ? std::chrono::ceil<std::chrono::seconds>(wait) : std::chrono::seconds(0);
}

void LoginGuard::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Prune(now);
  recent_.push_back(now);
  // Only whether more than kBusyFailures came within the minute matters.
  if (static_cast<int>(recent_.size()) > kBusyFailures + 1) recent_.pop_front();
  const std::string key = FailureKey(address);
  if (clients_.size() >= kMaxTracked && clients_.find(key) == clients_.end()) {
    clients_.erase(std::min_element(clients_.begin(), clients_.end(),
                                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
  }
  Client& client = clients_[key];
  ++client.failures;
  client.last = now;
}

std::size_t LoginGuard::Tracked() {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace serve::web
