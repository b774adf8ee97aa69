// `relayctl on 5` as a whole process against a simulated board: start to
// exit, over a number of runs; first holding the port itself, then through
// a running relayctl serve on its local socket (the same command, verified
// by the service). The protocol's own share: two commands (the switch and
// the verifying query) each hold the line for their 20 ms read window, and
// the query first waits out the 80 ms in which a late answer to the switch
// could still come.
//
// usage: relayctl_bench RELAYCTL RELAYBOARD_SIM [runs]
#include "child_process.h"
#include "pty_pair.h"
#include "serial_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Figures {
  double median = 0;
  double worst = 0;
  int failures = 0;
};

Figures Time(const std::string& relayctl, const std::vector<std::pair<std::string, std::string>>& environment,
             int runs) {
  std::vector<double> times;
  Figures figures;
  for (int i = 0; i < runs; ++i) {
    relaytest::ChildIo io;
    io.stdinNull = true;
    io.stdoutPath = "/dev/null";
    const auto start = std::chrono::steady_clock::now();
    relaytest::ChildProcess run({relayctl, i % 2 == 0 ? "on" : "off", "5"}, environment, io);
    figures.failures += run.WaitForExit(std::chrono::seconds(30)) == 0 ? 0 : 1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  figures.median = times[times.size() / 2];
  figures.worst = times.back();
  return figures;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: relayctl_bench RELAYCTL RELAYBOARD_SIM [runs]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::stoi(argv[3]) : 50;
  relaytest::TempPortsDir ports;
  const std::string runtime = ports.Root() + "/run";
  std::filesystem::create_directories(runtime);
  const std::string link = ports.Ports() + "/com1";
  relaytest::ChildIo simIo;
  simIo.stdinNull = true;
  simIo.stdoutPath = "/dev/null";
  relaytest::ChildProcess sim({argv[2], "--link", link}, {}, simIo);
  relaytest::WaitForPath(link, std::chrono::seconds(30));
  const std::vector<std::pair<std::string, std::string>> environment{
      {"XDG_CONFIG_HOME", ports.Root()}, {"XDG_RUNTIME_DIR", runtime}, {"RELAYPANEL_SERVER", ""}};
  const Figures direct = Time(argv[1], environment, runs);

  relaytest::ChildIo serveIo;
  serveIo.stdinNull = true;
  serveIo.stderrPath = ports.Root() + "/serve.log";
  relaytest::ChildProcess serve({argv[1], "serve", "--port", "COM1", "--name", "bench", "--poll", "0"}, environment,
                                serveIo);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until &&
       relaytest::FileText(ports.Root() + "/serve.log").find("holding") == std::string::npos;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Figures served = Time(argv[1], environment, runs);

  const double pacing = 2.0 * relay::kReadTimeoutMs;
  const double drain = relay::kLateAnswerMs - relay::kReadTimeoutMs;
  std::printf("relayctl on/off 5, whole process, holding the port: median %.1f ms, max %.1f ms (%d runs, %d failed);"
              " the protocol's pacing %.0f ms + late-answer drain %.0f ms\n",
              direct.median, direct.worst, runs, direct.failures, pacing, drain);
  std::printf("relayctl on/off 5 through relayctl serve's socket: median %.1f ms, max %.1f ms (%d runs, %d failed):"
              " %+.1f ms median, %+.1f ms worst against holding the port\n",
              served.median, served.worst, runs, served.failures, served.median - direct.median,
              served.worst - direct.worst);
  return 0;
}
