/*
 * Turns the ending signals into a flag and a byte on a socket pair: the handler writes to
 * g_pipe[0], and an event loop watches g_pipe[1]. The pair is made before the handlers are
 * installed, so the handler has a descriptor to write to.
 */
#include "ending_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace relay {
namespace {
int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_caught = 0;
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnSignal(int) {
  g_caught = 1;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &byte, 1);
}
}  // namespace

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEnding) sigaddset(&set, signal);
  return set;
}

bool CatchEndingSignals() {
  if (g_pipe[0] >= 0) return true;
  // Non-blocking, so that a full socket cannot hold the handler up; the flag is set by then.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kEnding) ::sigaction(signal, &action, nullptr);
  return true;
}

int EndingSignalDescriptor() { return g_pipe[1]; }

bool EndingSignalCaught() { return g_caught != 0; }

}  // namespace relay
