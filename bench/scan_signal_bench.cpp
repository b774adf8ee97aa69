// SIGTERM during start-up among 30 ports whose output never drains: the probe
// of all of them costs one send budget (100 ms) and one read window, and
// COM1's start-up query another send budget. The time from the signal to the
// panel's exit, over a few tries at different points of the start-up.
//
// usage: scan_signal_bench RELAYPANEL [tries]
#include "child_process.h"
#include "pty_pair.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_signal_bench RELAYPANEL [tries]\n");
    return 2;
  }
  const int tries = argc > 2 ? std::stoi(argv[2]) : 5;
  relaytest::TempPortsDir ports;
  std::vector<std::unique_ptr<relaytest::PtyPair>> stuck;
  for (int n = 1; n <= 30; ++n) {
    auto& port = stuck.emplace_back(std::make_unique<relaytest::PtyPair>());
    port->FillOutputQueue();
    ports.Link(n, port->SlavePath());
  }
  std::printf("SIGTERM during start-up among 30 ports that never drain, to exit:");
  for (int t = 0; t < tries; ++t) {
    relaytest::ChildProcess panel({argv[1]}, {{"QT_QPA_PLATFORM", "offscreen"},
                                              {"XDG_CONFIG_HOME", ports.Root()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 40 * t));
    const auto start = std::chrono::steady_clock::now();
    panel.Signal(SIGTERM);
    const std::optional<int> status = panel.WaitForExit(std::chrono::seconds(30));
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start).count();
    std::printf(" %.1f ms (exit %d)", ms, status.value_or(-1));
  }
  std::printf("\n");
  return 0;
}
