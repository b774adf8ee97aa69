// The link's bounded waits, on pseudo-terminals, many times over:
//   - a reply read with nothing arriving (the 20 ms read window),
//   - the drain before a query, right after another command and with the
//     line long quiet (what keeping late answers out costs),
//   - a command to a port whose output never drains (the send budget).
//
// usage: link_bench [rounds]
#include "board_protocol.h"
#include "pty_pair.h"
#include "serial_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  const auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  };
  std::printf("%-44s median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", what, at(0.5), at(0.95),
              values.back());
}

template <typename Step>
std::vector<double> Time(int rounds, Step step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    step();
    times.push_back(Ms(Clock::now() - start));
  }
  return times;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 50;
  relaytest::TempPortsDir ports;
  relaytest::PtyPair board;
  relaytest::PtyPair stuck;
  ports.Link(1, board.SlavePath());
  ports.Link(2, stuck.SlavePath());

  relay::OpenPort("COM1");
  relay::ConfigurePort();
  Report("reply read, nothing arriving", Time(rounds, [] { relay::ReadReply(); }));
  std::vector<double> quietDrains;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(relay::kLateAnswerMs));
    const auto start = Clock::now();
    relay::DiscardInput();
    quietDrains.push_back(Ms(Clock::now() - start));
  }
  Report("drain before a query, line long quiet", quietDrains);
  Report("command, its read, then the drain (in all)", Time(rounds, [&] {
    relay::SendCommand("05+//");
    relay::ReadReply();
    relay::DiscardInput();
    board.BoardReceives(5);
  }));
  relay::ClosePort();

  relay::OpenPort("COM2");
  relay::ConfigurePort();
  // The pty moves queued output on in the background: fill it until it
  // stays full before each command.
  const auto fill = [] {
    for (int settled = 0; settled < 3;) {
      if (relay::Platform().TransmitChar(relay::PortHandle, 'x', 0)) {
        settled = 0;
      } else {
        ++settled;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  };
  std::vector<double> stuckSends;
  int notSent = 0;
  for (int i = 0; i < std::min(rounds, 20); ++i) {
    fill();
    const auto start = Clock::now();
    notSent += relay::SendCommand("05+//") ? 0 : 1;
    stuckSends.push_back(Ms(Clock::now() - start));
  }
  Report("command to a port that never drains", stuckSends);
  std::printf("  (%d of %zu such commands reported as not sent)\n", notSent, stuckSends.size());
  relay::ClosePort();
  return 0;
}
