// The broker address relayctl serve is given: mqtt://HOST[:PORT] or
// mqtts://HOST[:PORT] (TLS). HOST is a name, an IPv4 address or an IPv6
// address in brackets ([::1]); PORT is 1 to 65535, 1883 by default (8883 with
// TLS). Nothing else is taken: no user or password (a password on the command
// line is seen by every user of the machine), no path, no query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serve::mqtt {

struct BrokerUrl {
  std::string host;  // without brackets
  int port = 0;
  bool tls = false;
};

// The address, or nothing with `error` saying what is wrong.
std::optional<BrokerUrl> ParseBrokerUrl(std::string_view url, std::string& error);

}  // namespace serve::mqtt
