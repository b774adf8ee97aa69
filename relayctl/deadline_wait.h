// relayctl's wait while a pulse runs: until the board session's next
// deadline, an ending signal (on Windows an ending request, ending.h), or the
// board going away, whichever comes first.
#pragma once

#include "board_session.h"

#include <cstdint>

namespace relayctl {

struct DeadlineWait {
  enum class Outcome {
    Due,     // the deadline has come (or there is none)
    Signal,  // an ending signal came: `signal` says which
    Lost,    // the port went away (the session has given it up), or was
             // not held to begin with
    Failed,  // waiting failed: `error` is errno (never on Windows)
  };
  Outcome outcome = Outcome::Due;
  int signal = 0;
  int error = 0;
};

// The whole milliseconds left until the session's next deadline, rounded up:
// 0 when it has come or there is none, -1 when the port is not held (gone,
// perhaps under the command that began the wait).
std::int64_t MillisecondsLeft(relay::BoardSession& board);

// The ending requests must be held (HoldEndingRequests; on POSIX they are
// taken from a signalfd, so they stay pending for no one else). Unasked bytes from the board are
// thrown away on the way.
DeadlineWait WaitForDeadline(relay::BoardSession& board);

}  // namespace relayctl
