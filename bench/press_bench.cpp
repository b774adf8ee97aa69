// A press of "Relay 5 ON"/"OFF" on a board played on a pseudo-terminal:
// from the click handler's start to the board holding all five bytes, and the
// handler's whole time (which includes the 20 ms reply read).
//
// usage: press_bench [presses]
#include "Unit1.h"
#include "pty_pair.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
  std::printf("%-28s median %7.3f ms   p95 %7.3f ms   max %7.3f ms\n", what, at(0.5), at(0.95),
              values.back());
}

}  // namespace

int main(int argc, char* argv[]) {
  const int presses = argc > 1 ? std::stoi(argv[1]) : 100;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  relaytest::TempPortsDir ports;
  relaytest::PtyPair board;
  ports.Link(1, board.SlavePath());
  RelayPanelApplication application(argc, argv);

  // The board: a thread that notes when each five-byte command is complete.
  std::atomic<bool> stop{false};
  std::atomic<long long> completedAt{0};
  std::atomic<int> completed{0};
  std::thread reader([&] {
    std::size_t count = 0;
    while (!stop) {
      pollfd p{board.MasterFd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(board.MasterFd(), buffer, sizeof buffer);
      if (n <= 0) continue;
      count += static_cast<std::size_t>(n);
      if (count >= 5) {
        completedAt = Clock::now().time_since_epoch().count();
        count -= 5;
        ++completed;
      }
    }
  });

  TForm1 form;  // scan and start-up: the board sees ten bytes of queries
  while (completed < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<double> toBoard, handler;
  for (int i = 0; i < presses; ++i) {
    const int before = completed;
    const auto start = Clock::now();
    form.Button30Click();
    const auto end = Clock::now();
    while (completed == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const Clock::time_point arrived{Clock::duration(completedAt.load())};
    toBoard.push_back(Ms(arrived - start));
    handler.push_back(Ms(end - start));
  }
  stop = true;
  reader.join();
  std::printf("%d presses of Relay 5 on a pseudo-terminal\n", presses);
  Report("handler start -> board has 5", toBoard);
  Report("handler, whole", handler);
  form.close();
  return 0;
}
