// Where relayctl serve --http listens: "127.0.0.1:8080", "0.0.0.0:8080",
// "[::1]:8080", "[::]:8080" (an IP address, IPv6 in brackets, and a port
// 1-65535; no host names, so that what is listened on is never a surprise).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serve::web {

struct HttpAddress {
  std::string host;  // the address as written, without brackets
  int port = 0;
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1: only this machine can reach it
};

// Nothing, with `error` set, for anything else.
std::optional<HttpAddress> ParseHttpAddress(std::string_view text, std::string& error);

}  // namespace serve::web
