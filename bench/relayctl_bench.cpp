// `relayctl on 5` as a whole process against simulated boards: start to
// exit, over a number of runs; holding the port itself (COM1, --direct) and
// through a running relayctl serve on its local socket (COM2, the same
// command, verified by the service), one after the other, so that both see
// the same machine. The protocol's own share: two commands (the switch and
// the verifying query) each hold the line for their 20 ms read window, and
// the query first waits out the 80 ms in which a late answer to the switch
// could still come.
//
// usage: relayctl_bench RELAYCTL RELAYBOARD_SIM [runs]
#include "child_process.h"
#include "pty_pair.h"
#include "serial_link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Figures {
  std::vector<double> times;
  int failures = 0;
  double Median() const { return times[times.size() / 2]; }
  double Worst() const { return times.back(); }
};

void Time(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
          Figures& figures) {
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stdoutPath = "/dev/null";
  const auto start = std::chrono::steady_clock::now();
  relaytest::ChildProcess run(argv, environment, io);
  figures.failures += run.WaitUntilExit() == 0 ? 0 : 1;
  figures.times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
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
  relaytest::ChildIo simIo;
  simIo.stdinNull = true;
  simIo.stdoutPath = "/dev/null";
  relaytest::ChildProcess held({argv[2], "--link", ports.Ports() + "/com1"}, {}, simIo);
  relaytest::ChildProcess served({argv[2], "--link", ports.Ports() + "/com2"}, {}, simIo);
  relaytest::WaitForPath(ports.Ports() + "/com1", std::chrono::seconds(30));
  relaytest::WaitForPath(ports.Ports() + "/com2", std::chrono::seconds(30));
  const std::vector<std::pair<std::string, std::string>> environment{
      {"XDG_CONFIG_HOME", ports.Root()}, {"XDG_RUNTIME_DIR", runtime}, {"RELAYPANEL_SERVER", ""}};
  relaytest::ChildIo serveIo;
  serveIo.stdinNull = true;
  serveIo.stderrPath = ports.Root() + "/serve.log";
  relaytest::ChildProcess serve({argv[1], "serve", "--port", "COM2", "--name", "bench", "--poll", "0"}, environment,
                                serveIo);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until &&
       relaytest::FileText(ports.Root() + "/serve.log").find("holding") == std::string::npos;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Figures direct;
  Figures through;
  for (int i = 0; i < runs; ++i) {
    const std::string command = i % 2 == 0 ? "on" : "off";
    Time({argv[1], "--direct", "--port", "COM1", command, "5"}, environment, direct);
    Time({argv[1], "--port", "COM2", command, "5"}, environment, through);
  }
  std::sort(direct.times.begin(), direct.times.end());
  std::sort(through.times.begin(), through.times.end());
  const double pacing = 2.0 * relay::kReadTimeoutMs;
  const double drain = relay::kLateAnswerMs - relay::kReadTimeoutMs;
  std::printf("relayctl on/off 5, whole process, holding the port: median %.1f ms, max %.1f ms (%d runs, %d failed);"
              " the protocol's pacing %.0f ms + late-answer drain %.0f ms\n",
              direct.Median(), direct.Worst(), runs, direct.failures, pacing, drain);
  std::printf("relayctl on/off 5 through relayctl serve's socket: median %.1f ms, max %.1f ms (%d runs, %d failed):"
              " %+.1f ms median, %+.1f ms worst against holding the port\n",
              through.Median(), through.Worst(), runs, through.failures, through.Median() - direct.Median(),
              through.Worst() - direct.Worst());
  return 0;
}
