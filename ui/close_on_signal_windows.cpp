// On Windows the requests that end a program are the console's (Ctrl+C,
// Ctrl+Break, the console closing, the session ending): a handler notes the
// request, and a timer of the window's closes it from the event loop.
#include "close_on_signal.h"

#include <windows.h>

#include <QTimer>
#include <QWidget>

#include <atomic>

namespace {
std::atomic<bool> g_requested{false};

BOOL WINAPI OnConsoleControl(DWORD) {
  g_requested = true;
  return TRUE;
}
}  // namespace

void CatchTerminationSignals() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool TerminationRequested() { return g_requested.load(); }

void CloseOnTerminationSignals(QWidget& window) {
  CatchTerminationSignals();
  auto* look = new QTimer(&window);
  QObject::connect(look, &QTimer::timeout, &window, [&window] {
    if (g_requested.load()) window.close();
  });
  look->start(200);
}
