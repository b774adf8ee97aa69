/*
 * Takes a broker address apart from the front: scheme, then the parts it refuses, then host and
 * port. Each failed check sets `error` and returns at once, so a result means that every check
 * passed. `port` stays empty while the address names none, and the scheme's default then holds.
 */
#include "broker_url.h"

#include <algorithm>

namespace serve::mqtt {
namespace {
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
}  // namespace

std::optional<BrokerUrl> ParseBrokerUrl(std::string_view url, std::string& error) {
  BrokerUrl broker;
  std::string_view rest;
  if (url.starts_with("mqtt://")) {
    rest = url.substr(7);
    broker.port = 1883;
  } else if (url.starts_with("mqtts://")) {
    rest = url.substr(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    error = "the broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return std::nullopt;
  }
  // Tested before the colon is looked for; otherwise the text after "user:" would be reported as a
  // bad port.
  if (rest.find('@') != std::string_view::npos) {
    error = "no user or password in the broker address: use --username and --password-file";
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    error = "the broker address takes no path";
    return std::nullopt;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "an IPv6 address needs its closing ]";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "unexpected text after the IPv6 address";
        return std::nullopt;
      }
      port = after.substr(1);
      if (port.empty()) port = "x";  // "[::1]:" names no port
    }
    // This checks the characters, not the form of the address. A zone as in fe80::1%eth0 is
    // refused because of its %.
    const bool ipv6 = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!ipv6) {
      error = "not an IPv6 address: " + std::string(host);
      return std::nullopt;
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: ::1 leaves an empty host.
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      // A colon with nothing after it must not pass as "no port given"; "x" makes the number check
      // below refuse it.
      if (port.empty()) port = "x";
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), HostCharacter)) {
      error = "not a host name: " + std::string(host);
      return std::nullopt;
    }
  }
  if (!port.empty()) {
    // The length test comes before stoi, which throws on a number too large for an int. 99999 gets
    // past it and fails the range.
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      error = "the broker's port must be a number from 1 to 65535";
      return std::nullopt;
    }
    broker.port = std::stoi(std::string(port));
  }
  broker.host = host;
  return broker;
}

}  // namespace serve::mqtt
