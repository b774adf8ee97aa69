#include "ending.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace relayctl {
namespace {

std::atomic<int> g_ending{0};
HANDLE g_event = nullptr;  // set at the first request

BOOL WINAPI OnConsoleControl(DWORD type) {
  int ending = SIGTERM;
  if (type == CTRL_C_EVENT) ending = SIGINT;
  if (type == CTRL_BREAK_EVENT) ending = SIGBREAK;
  int none = 0;
  g_ending.compare_exchange_strong(none, ending);
  ::SetEvent(g_event);
  if (ending == SIGTERM) {
    // Windows ends the process once this handler returns: wait here, so that
    // the main thread switches off what it must and exits first (Windows
    // allows some seconds).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void HoldEndingRequests() {
  if (g_event != nullptr) return;
  g_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool EndingRequested() { return g_ending.load() != 0; }

std::string EndingName(int ending) {
  if (ending == SIGINT) return "Ctrl+C";
  if (ending == SIGBREAK) return "Ctrl+Break";
  return "the console closing";
}

void EndAsRequested(int) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

int WaitForEnding(std::uint32_t milliseconds) {
  if (g_event != nullptr) ::WaitForSingleObject(g_event, milliseconds);
  else ::Sleep(milliseconds);
  return g_ending.load();
}

}  // namespace relayctl
