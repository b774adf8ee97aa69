// `relayctl pulse 5 LENGTH` as the board sees it: from the first byte of the
// on command to the last byte of the off command, against the length asked,
// for 100 ms, 500 ms and 2 s. The board is this program, on the master side
// of a pseudo-terminal, taking the time of each byte as it arrives.
//
// usage: pulse_bench RELAYCTL [runs per length]
#include "child_process.h"
#include "pty_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads `command` byte by byte as it arrives; the times of its first and
// last byte. False when other bytes came, or none within 10 s.
bool TimeCommand(relaytest::PtyPair& board, const std::string& command, Clock::time_point& first,
                 Clock::time_point& last) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::vector<std::uint8_t> byte = board.BoardReceives(1, std::chrono::seconds(10));
    const Clock::time_point now = Clock::now();
    if (byte.size() != 1 || byte[0] != static_cast<std::uint8_t>(command[i])) return false;
    if (i == 0) first = now;
    last = now;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pulse_bench RELAYCTL [runs per length]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 10;
  relaytest::TempPortsDir ports;
  relaytest::PtyPair board;
  ports.Link(1, board.SlavePath());
  std::printf("relayctl pulse, at the board (first byte of on to last byte of off), %d runs each:\n", runs);
  for (const int asked : {100, 500, 2000}) {
    std::vector<double> measured;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
      relaytest::ChildIo io;
      io.stdinNull = true;
      io.stdoutPath = "/dev/null";
      io.stderrPath = "/dev/null";
      relaytest::ChildProcess run({argv[1], "--no-verify", "pulse", "5", std::to_string(asked) + "ms"},
                                  {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, io);
      Clock::time_point onFirst, onLast, offFirst, offLast;
      const bool seen = TimeCommand(board, "05+//", onFirst, onLast) && TimeCommand(board, "05-//", offFirst, offLast);
      failures += seen && run.WaitForExit(std::chrono::seconds(30)) == 0 ? 0 : 1;
      if (seen) measured.push_back(std::chrono::duration<double, std::milli>(offLast - onFirst).count());
    }
    if (measured.empty()) {
      std::printf("  %5d ms asked: no run measured\n", asked);
      continue;
    }
    std::sort(measured.begin(), measured.end());
    std::printf("  %5d ms asked: min %.1f, median %.1f, max %.1f ms (median %+.1f ms; %d failed)\n", asked,
                measured.front(), measured[measured.size() / 2], measured.back(),
                measured[measured.size() / 2] - asked, failures);
  }
  return 0;
}
