// A scene of eight relays through relayctl serve --http, on 127.0.0.1
// against a simulated board: from the request to its verified answer,
// against the protocol's own time for it (eight commands of one 20 ms read
// window each, then the verifying query's 20 ms window and its 60 ms wait
// for a late answer: 240 ms).
//
// usage: scene_bench RELAYCTL RELAYBOARD_SIM [runs]
#include "child_process.h"
#include "http_client.h"
#include "pty_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scene_bench RELAYCTL RELAYBOARD_SIM [runs]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 30;
  relaytest::TempPortsDir ports;
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n"
         "[board.bench.scene.evening]\non = [1, 2, 3, 4, 5, 6, 7, 8]\n"
         "[board.bench.scene.night]\noff = [1, 2, 3, 4, 5, 6, 7, 8]\n";
  const std::string link = ports.Ports() + "/com1";
  relaytest::ChildIo board;
  board.stdinPipe = true;
  board.stdoutPath = "/dev/null";
  relaytest::ChildProcess sim({argv[2], "--link", link}, {}, board);
  relaytest::WaitForPath(link, std::chrono::seconds(30));
  const int port = relaytest::FreeLocalPort();
  relaytest::ChildIo serve;
  serve.stdinNull = true;
  serve.stderrPath = "/dev/null";
  relaytest::ChildProcess bridge({argv[1], "serve", "--socket", "none", "--history", "none", "--http",
                                  "127.0.0.1:" + std::to_string(port), "--http-no-login", "--poll", "0"},
                                 {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, serve);
  for (int i = 0; i < 2000 && !relaytest::LocalPortAccepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < 2 * runs; ++i) {
    const auto start = Clock::now();
    const relaytest::HttpResult got =
        relaytest::PostJson(port, i % 2 == 0 ? "/api/boards/bench/scenes/evening" : "/api/boards/bench/scenes/night", "{}");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (got.status != 200) ++failed;
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("a scene of 8 relays, request to verified answer (%zu runs, %d not 200): median %.1f ms, p90 %.1f ms, "
              "max %.1f ms; the protocol's own time 240 ms: %+.1f %% at the median\n",
              times.size(), failed, median, times[times.size() * 9 / 10], times.back(), (median / 240.0 - 1) * 100);
  return failed == 0 ? 0 : 1;
}
