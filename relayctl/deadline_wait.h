// relayctl's wait while a pulse runs: until the board session's next
// deadline, an ending signal, or the board going away, whichever comes first.
#pragma once

#include "board_session.h"

namespace relayctl {

struct DeadlineWait {
  enum class Outcome {
    Due,     // the deadline has come (or there is none)
    Signal,  // an ending signal came: `signal` says which
    Lost,    // the port went away (the session has given it up), or was
             // not held to begin with
    Failed,  // waiting failed: `error` is errno
  };
  Outcome outcome = Outcome::Due;
  int signal = 0;
  int error = 0;
};

// The ending signals must be blocked (they are taken from a signalfd, so
// they stay pending for no one else). Unasked bytes from the board are
// thrown away on the way.
DeadlineWait WaitForDeadline(relay::BoardSession& board);

}  // namespace relayctl
