// relayctl serve: the boards on an MQTT broker (topics in bridge_topics.h),
// as a web page and HTTP API (web_server.h), or both.
//
// Each board has a connection of its own (its own last will), holds its port
// for the whole run and is reopened when it comes back after going away.
// States are published only from the board's own answer to a query: after
// the start, after every run of commands, and every --poll seconds. Commands
// are carried out in arrival order, back to back with the protocol's read
// window each, then verified by one query whose answer is published (at
// least once a second while the queue stays busy). Commands for a board
// that stopped answering wait for its next answer (up to 5 s). A board back
// after a silence or an unplug is switched only when its states show a
// power cut (states no command explains), by its restore policy. A
// board is "online" while it answers and "offline" when it does not, has
// gone away, or the bridge ends. SIGTERM, SIGINT, SIGHUP and SIGQUIT (which
// the caller has blocked) end it: offline is published, every port is given
// back, and the exit status is 0.
#pragma once

#include "serve_options.h"

#include <signal.h>

namespace relayctl {

// Runs until a signal; returns the exit status: 0; 1 when waiting for
// signals, the boards or the broker failed; 2 when two boards would
// have one home-automation id; 3 when a setting cannot be used (a password
// file, a certificate, an address the web server cannot listen on).
int Serve(const ServeOptions& options);

}  // namespace relayctl
