// `relayctl on 5` as a whole process against a simulated board: start to
// exit, over a number of runs. The protocol's own share: two commands (the
// switch and the verifying query) each hold the line for their 20 ms read
// window, and the query first waits out the 80 ms in which a late answer to
// the switch could still come.
//
// usage: relayctl_bench RELAYCTL RELAYBOARD_SIM [runs]
#include "child_process.h"
#include "pty_pair.h"
#include "serial_link.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: relayctl_bench RELAYCTL RELAYBOARD_SIM [runs]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::stoi(argv[3]) : 20;
  relaytest::TempPortsDir ports;
  const std::string link = ports.Ports() + "/com1";
  relaytest::ChildIo simIo;
  simIo.stdinNull = true;
  simIo.stdoutPath = "/dev/null";
  relaytest::ChildProcess sim({argv[2], "--link", link}, {}, simIo);
  relaytest::WaitForPath(link, std::chrono::seconds(30));
  std::vector<double> times;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    relaytest::ChildIo io;
    io.stdinNull = true;
    io.stdoutPath = "/dev/null";
    const auto start = std::chrono::steady_clock::now();
    relaytest::ChildProcess run({argv[1], i % 2 == 0 ? "on" : "off", "5"},
                                {{"XDG_CONFIG_HOME", ports.Root()}}, io);
    failures += run.WaitForExit(std::chrono::seconds(30)) == 0 ? 0 : 1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  const double pacing = 2.0 * relay::kReadTimeoutMs;
  const double drain = relay::kLateAnswerMs - relay::kReadTimeoutMs;
  std::printf("relayctl on/off 5, whole process: median %.1f ms, max %.1f ms (%d runs, %d failed);"
              " the protocol's pacing %.0f ms + late-answer drain %.0f ms\n",
              times[times.size() / 2], times.back(), runs, failures, pacing, drain);
  return 0;
}
