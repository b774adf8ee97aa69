// Where relayctl serve listens for the programs of this machine, and where
// they look for it: $XDG_RUNTIME_DIR/relaypanel/serve.sock for a serve run
// by a user, /run/relaypanel/serve.sock for the system's service.
#pragma once

#include <string>
#include <vector>

namespace relay {

// The path serve takes without --socket: the user's runtime folder when
// $XDG_RUNTIME_DIR is set (an absolute path), else the system's.
std::string DefaultServeSocket();

// The paths a client tries, in order: the user's (when $XDG_RUNTIME_DIR is
// set), then the system's.
std::vector<std::string> ServeSocketCandidates();

}  // namespace relay
