// The signals that end our programs, SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// and one way to catch them that every event loop can wait on: each sets a
// flag and writes one byte to a socket whose other end the loop watches.
// Only async-signal-safe work happens in the handler.
#pragma once

#include <signal.h>

namespace relay {

// The four, as a set (for blocking them, or a signalfd).
sigset_t EndingSignals();

// Catches them from now on (once per process; later calls do nothing). False
// when the socket could not be made; errno says why.
bool CatchEndingSignals();
// The end an event loop watches: readable once one of them has come (-1
// before CatchEndingSignals). Bytes on it may be read and thrown away.
int EndingSignalDescriptor();
// Whether one of them has come since CatchEndingSignals.
bool EndingSignalCaught();

}  // namespace relay
