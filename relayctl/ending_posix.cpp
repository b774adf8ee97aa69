/*
 * Holds the ending signals back by blocking them, finds them among the pending ones, and at the
 * end lets one take its default effect.
 */
#include "ending.h"

#include "ending_signals.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>  // sigabbrev_np
#include <string>

namespace relayctl {

void HoldEndingRequests() {
  const sigset_t ending = relay::EndingSignals();
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
}

bool EndingRequested() {
  sigset_t pending;
  // Looking does not use the signal up: it stays pending.
  return ::sigpending(&pending) == 0 &&
         (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

std::string EndingName(int ending) {
  const char* abbreviation = ::sigabbrev_np(ending);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(ending);
}

void EndAsRequested(int ending) {
  ::signal(ending, SIG_DFL);
  // Only this signal is unblocked. One still pending is delivered right there, so the default
  // action has to be set already.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, ending);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(ending);
  // Not reached for the ending signals, whose default is to end the process.
  std::_Exit(128 + ending);
}

}  // namespace relayctl
