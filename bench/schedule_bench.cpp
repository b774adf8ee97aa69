// relayctl serve with 100 schedule entries against a simulated board
// (--poll 0, nothing else to do): how often its loop wakes while no event is
// due (its main thread's voluntary context switches: each wait that blocks
// is one), and how late each due event's command reaches the board (the
// simulator's log time of its first byte against the event's second).
// One event a minute for `minutes` minutes; the other 97 entries fall
// outside the run.
//
// usage: schedule_bench RELAYCTL RELAYBOARD_SIM [minutes]
#include "child_process.h"
#include "pty_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::system_clock;

long VoluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

std::string TwoDigits(long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "HH:MM" of an instant, UTC.
std::string ClockText(system_clock::time_point at) {
  const long minutes = std::chrono::duration_cast<std::chrono::minutes>(at.time_since_epoch()).count() % 1440;
  return TwoDigits(minutes / 60) + ":" + TwoDigits(minutes % 60);
}

// Seconds of the UTC day of the simulator's "HH:MM:SS.mmm" log time.
double DaySeconds(const std::string& text) {
  return std::stoi(text.substr(0, 2)) * 3600.0 + std::stoi(text.substr(3, 2)) * 60.0 + std::stod(text.substr(6, 6));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: schedule_bench RELAYCTL RELAYBOARD_SIM [minutes]\n");
    return 2;
  }
  const int minutes = argc > 3 ? std::stoi(argv[3]) : 3;
  relaytest::TempPortsDir ports;
  // The first event at the second minute from now (the first may be too close).
  const auto now = system_clock::now();
  const auto first = std::chrono::ceil<std::chrono::minutes>(now) + std::chrono::minutes(1);
  std::ostringstream config;
  config << "[location]\ntimezone = \"Etc/UTC\"\n[board.bench]\nport = \"COM1\"\nrestore = \"leave\"\n";
  std::vector<system_clock::time_point> events;
  for (int i = 0; i < minutes; ++i) {
    const auto at = first + std::chrono::minutes(i);
    events.push_back(at);
    config << "[[board.bench.schedule]]\nrelays = [" << (i % 16) + 1 << "]\non = \"" << ClockText(at) << "\"\n";
  }
  // The rest: windows a few hours away, on other relays.
  for (int i = minutes; i < 100; ++i) {
    const auto on = first + std::chrono::hours(2) + std::chrono::minutes(7 * i);
    config << "[[board.bench.schedule]]\nrelays = [" << (i % 16) + 1 << "]\non = \"" << ClockText(on) << "\"\noff = \""
           << ClockText(on + std::chrono::minutes(30)) << "\"\ndays = \"mon-fri\"\nrandom = \"5m\"\n";
  }
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << config.str();
  const std::string link = ports.Ports() + "/com1";
  const std::string simLog = ports.Root() + "/sim.log";
  relaytest::ChildIo board;
  board.stdinPipe = true;
  board.stdoutPath = "/dev/null";
  relaytest::ChildProcess sim({argv[2], "--link", link, "--log", simLog}, {{"TZ", "UTC"}}, board);
  relaytest::WaitForPath(link, std::chrono::seconds(30));
  relaytest::ChildIo serveIo;
  serveIo.stdinNull = true;
  serveIo.stderrPath = ports.Root() + "/serve.log";
  relaytest::ChildProcess serve({argv[1], "serve", "--socket", ports.Root() + "/serve.sock", "--history", "none",
                                 "--poll", "0"},
                                {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, serveIo);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Idle: from now to a second before each event, and from 5 s after it
  // (its command and verifying query done) to a second before the next.
  long idleWakes = 0;
  double idleSeconds = 0;
  auto idleFrom = system_clock::now();
  for (const auto& at : events) {
    const long before = VoluntarySwitches(serve.Pid());
    std::this_thread::sleep_until(at - std::chrono::seconds(1));
    idleWakes += VoluntarySwitches(serve.Pid()) - before;
    idleSeconds += std::chrono::duration<double>(system_clock::now() - idleFrom).count();
    std::this_thread::sleep_until(at + std::chrono::seconds(5));
    idleFrom = system_clock::now();
  }
  // Lateness: the first command byte after each event's second.
  std::vector<double> late;
  std::ifstream log(simLog);
  std::string line;
  std::size_t next = 0;
  while (std::getline(log, line) && next < events.size()) {
    if (line.find('+') == std::string::npos || line.size() < 12) continue;
    const double at = DaySeconds(line.substr(0, 12));
    const double due = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(events[next].time_since_epoch()).count() % 86400);
    if (at + 1 < due) continue;
    late.push_back((at - due) * 1000);
    ++next;
  }
  std::sort(late.begin(), late.end());
  std::printf("100 schedule entries, --poll 0: %ld wake-ups in %.0f s with no event due (%.1f an hour)\n", idleWakes,
              idleSeconds, static_cast<double>(idleWakes) * 3600 / idleSeconds);
  if (late.size() != events.size()) {
    std::printf("only %zu of %zu events reached the board\n", late.size(), events.size());
    return 1;
  }
  std::printf("a scheduled switch at the board after its second (%zu events): min %.1f ms, median %.1f ms, max %.1f ms\n",
              late.size(), late.front(), late[late.size() / 2], late.back());
  return 0;
}
