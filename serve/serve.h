// relayctl serve: the boards on an MQTT broker (mqtt/mqtt_front_end.h), as a
// web page and HTTP API (web/web_front_end.h), or both, around one hub
// (hub.h) with a worker for each board (board_worker.h).
//
// SIGTERM, SIGINT and SIGQUIT (which the caller has blocked with SIGHUP) end
// it; SIGHUP has the schedules read again:
// the web server stops first, then every pulse is cut short, every board
// shown offline and its port given back, and the exit status is 0.
#pragma once

#include "serve_options.h"

#include <signal.h>

namespace serve {

// Runs until a signal; returns the exit status: 0; 1 when waiting for
// signals, the boards or the broker failed; 2 when two boards would
// have one home-automation id; 3 when a setting cannot be used (a password
// file, a certificate, an address the web server cannot listen on).
int Serve(const ServeOptions& options);

}  // namespace serve
