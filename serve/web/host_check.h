// Which Host headers relayctl serve --http answers: a loopback address is no
// access rule, as a browser on this machine is a client of every site it
// visits. After DNS rebinding, a page of another site reaches the server
// under that site's own name (and sends it as Host and Origin), so only
// names this server goes by are served:
//   - an IP address: the one listened on, a loopback address, or any when
//     listening on all addresses (0.0.0.0, ::); an address cannot be
//     rebound
//   - "localhost", and the names given (--http-host, and this machine's own
//     name where the server listens beyond loopback)
// each with the port listened on (none for the scheme's default port). Names
// are compared without regard to case and a trailing dot.
#pragma once

#include "http_address.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::web {

struct AllowedHosts {
  HttpAddress bound;
  bool tls = false;
  std::vector<std::string> names;  // lower case, without a trailing dot
};

bool HostAllowed(const AllowedHosts& allowed, std::string_view host);

// A name as --http-host takes it: letters, digits, '-' and '.', 1-253
// characters; lower case, without a trailing dot. Nothing for anything else.
std::optional<std::string> HostName(std::string_view text);

}  // namespace serve::web
