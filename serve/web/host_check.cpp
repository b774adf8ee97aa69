/*
 * Decides whether a Host header names this server. HostAllowed splits off the port and compares it
 * with the bound one, then tries the rest as an address and, failing that, as a name. Addresses
 * are compared as bytes, so two spellings of one IPv6 address match; names are compared as
 * HostName normalises them.
 */
#include "host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace serve::web {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::optional<int> Port(std::string_view text) {
  // Five digits always fit an int, so std::stoi cannot throw. A value such as 99999 passes here
  // and is left to the comparison with the bound port.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(std::string(text));
}

// An address's bytes (4 or 16), or nothing when `text` is not one.
std::optional<std::string> AddressBytes(const std::string& text, bool ipv6) {
  unsigned char bytes[sizeof(in6_addr)] = {};
  if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), ipv6 ? 16 : 4);
}

bool Loopback(const std::string& bytes) {
  if (bytes.size() == 4) return bytes[0] == 127;
  return bytes == std::string(15, '\0') + '\1';
}

bool Unspecified(const std::string& bytes) { return bytes == std::string(bytes.size(), '\0'); }

}  // namespace

std::optional<std::string> HostName(std::string_view text) {
  // The dot goes before the checks, so "." alone becomes empty and is refused.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return std::nullopt;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  }
  return Lower(text);
}

bool HostAllowed(const AllowedHosts& allowed, std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
    bracketed = true;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets fails by this split: "::1" leaves ":1" as the port, which
    // Port refuses.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // A colon with nothing after it counts as no port, so "localhost:" also means 443 with TLS and
  // 80 without.
  const std::optional<int> given = port.empty() ? std::optional(allowed.tls ? 443 : 80) : Port(port);
  if (!given || *given != allowed.bound.port) return false;

  const std::string text(name);
  if (const auto bytes = AddressBytes(text, bracketed)) {
    const auto bound = AddressBytes(allowed.bound.host, allowed.bound.ipv6);
    return Loopback(*bytes) || (bound && (Unspecified(*bound) || *bound == *bytes));
  }
  if (bracketed) return false;
  const std::optional<std::string> lower = HostName(name);
  if (!lower) return false;
  return *lower == "localhost" || std::find(allowed.names.begin(), allowed.names.end(), *lower) != allowed.names.end();
}

}  // namespace serve::web
