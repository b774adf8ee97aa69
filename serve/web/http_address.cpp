/*
 * Splits the text into host and port, checks the port's digits and range, and leaves it to
 * inet_pton to accept the host as a numeric address, from which the loopback flag is taken. Each
 * refusal goes through fail, which sets the error.
 */
#include "http_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace serve::web {

std::optional<HttpAddress> ParseHttpAddress(std::string_view text, std::string& error) {
  const auto fail = [&] {
    error = "not an address to listen on: " + std::string(text.substr(0, 80)) +
            " (such as 127.0.0.1:8080 or [::]:8080)";
    return std::nullopt;
  };
  HttpAddress address;
  std::string_view port;
  if (text.starts_with("[")) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return fail();
    address.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    address.ipv6 = true;
  } else {
    // Splitting at the last colon turns an unbracketed "::1:8080" into the host "::1", which the
    // IPv4 parse below refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail();
  }
  address.port = std::stoi(std::string(port));
  if (address.port < 1 || address.port > 65535) return fail();
  if (address.ipv6) {
    in6_addr ip{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &ip) != 1) return fail();
    address.loopback = IN6_IS_ADDR_LOOPBACK(&ip);
  } else {
    in_addr ip{};
    if (::inet_pton(AF_INET, address.host.c_str(), &ip) != 1) return fail();
    address.loopback = (ntohl(ip.s_addr) >> 24) == 127;
  }
  return address;
}

}  // namespace serve::web
