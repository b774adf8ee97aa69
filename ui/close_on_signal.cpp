#include "close_on_signal.h"

#include <QSocketNotifier>
#include <QWidget>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace {
int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_terminationRequested = 0;

// Only async-signal-safe work here: a flag and one byte down the pipe; the
// event loop does the rest.
void OnSignal(int) {
  g_terminationRequested = 1;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[0], &byte, 1);
}
}  // namespace

void CatchTerminationSignals() {
  if (g_signalPipe[0] >= 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

bool TerminationRequested() { return g_terminationRequested != 0; }

void CloseOnTerminationSignals(QWidget& window) {
  CatchTerminationSignals();
  if (g_signalPipe[1] < 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char scrap[16];
    while (::read(g_signalPipe[1], scrap, sizeof scrap) > 0) {
    }
    window.close();
  });
}
