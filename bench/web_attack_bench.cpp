// relayctl serve --http against what an attacker on this machine or the
// network can do, on 127.0.0.1 with a simulated board; every loop bounded.
//   held      1,000 idle connections from one address and one each from 100
//             others: how many the server keeps, and legitimate requests from
//             yet another address meanwhile (answer time, the server's
//             threads and memory)
//   flood     10,000 toggles from 50 addresses, 200 at a time: how many were
//             carried out (the board's own count) and how many refused, and
//             the time from the flood's last answer until a legitimate
//             command is answered verified
//
// usage: web_attack_bench RELAYCTL RELAYBOARD_SIM [toggles]
#include "child_process.h"
#include "http_client.h"
#include "pty_pair.h"
#include "sim_board.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: web_attack_bench RELAYCTL RELAYBOARD_SIM [toggles]\n");
    return 2;
  }
  const int toggles = argc > 3 ? std::stoi(argv[3]) : 10000;
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(argv[2], ports, 1, {"--state", "0000"});
  const int port = relaytest::FreeLocalPort();
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = ports.Root() + "/bridge.log";
  relaytest::ChildProcess bridge({argv[1], "serve", "--socket", "none", "--http", "127.0.0.1:" + std::to_string(port), "--http-no-login",
                                  "--poll", "0"},
                                 {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, io);
  for (int i = 0; i < 2000 && !relaytest::LocalPortAccepts(port); ++i) std::this_thread::sleep_for(10ms);
  const long idleThreads = StatusField(bridge.Pid(), "Threads:");
  const long idleRss = StatusField(bridge.Pid(), "VmRSS:");

  // Held: connections that send nothing.
  std::vector<int> held;
  int opened = 0;
  for (int i = 0; i < 1000; ++i) {
    const int fd = relaytest::ConnectFrom("127.0.0.1", port);
    if (fd >= 0) {
      held.push_back(fd);
      ++opened;
    }
  }
  for (int i = 0; i < 100; ++i) {
    const int fd = relaytest::ConnectFrom("127.0.1." + std::to_string(i + 1), port);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the server takes or closes them
  const long heldThreads = StatusField(bridge.Pid(), "Threads:");
  const long heldRss = StatusField(bridge.Pid(), "VmRSS:");
  std::vector<double> legitimate;
  int legitimateOk = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const relaytest::HttpResult got = relaytest::HttpFrom("127.0.2.1", port, "GET", "/api/boards");
    legitimate.push_back(Ms(Clock::now() - start));
    legitimateOk += got.status == 200 ? 1 : 0;
  }
  // Which of the idle ones the server still holds: those it closed read as
  // ended.
  int stillOpen = 0;
  for (const int fd : held) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    stillOpen += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
  }
  for (const int fd : held) ::close(fd);
  std::sort(legitimate.begin(), legitimate.end());
  std::printf("relayctl serve --http, 1,000 idle connections from one address and one from each of 100 others:\n");
  std::printf("  %d of the 1,000 opened; held by the server after 0.5 s: %d of all 1,100 (16 per address at most)\n",
              opened, stillOpen);
  std::printf("  20 legitimate GETs from another address meanwhile: %d answered 200, median %.1f ms, max %.1f ms\n",
              legitimateOk, legitimate[legitimate.size() / 2], legitimate.back());
  std::printf("  the server: %ld threads and %.1f MiB idle; %ld threads and %.1f MiB with the connections held\n",
              idleThreads, static_cast<double>(idleRss) / 1024.0, heldThreads, static_cast<double>(heldRss) / 1024.0);

  // The flood.
  std::mutex mutex;
  std::map<std::string, int> outcomes;
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  const auto floodStart = Clock::now();
  for (int c = 0; c < 200; ++c) {
    clients.emplace_back([&, c] {
      const std::string from = "127.0.3." + std::to_string(c % 50 + 1);
      while (next++ < toggles) {
        const relaytest::HttpResult got =
            relaytest::HttpFrom(from, port, "POST", "/api/boards/com1/relays/" + std::to_string(c % 8 + 1),
                                R"({"state":"toggle"})", {"Content-Type: application/json"});
        std::string kind = std::to_string(got.status);
        if (got.status == 503 && got.body.find("commands wait for") != std::string::npos) kind = "503 queue full";
        if (got.status == 504 && got.body.find("not carried out") != std::string::npos) kind = "504 not carried out";
        std::lock_guard lock(mutex);
        ++outcomes[kind];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const auto floodEnd = Clock::now();
  const relaytest::HttpResult after = relaytest::HttpFrom("127.0.2.1", port, "POST", "/api/boards/com1/relays/16",
                                                          R"({"state":"on"})", {"Content-Type: application/json"});
  const auto afterMs = Ms(Clock::now() - floodEnd);
  std::this_thread::sleep_for(2s);  // anything still queued would reach the board now
  const std::string wire = board.ReceivedNow();
  int atBoard = 0;
  for (std::size_t at = 0; at + 5 <= wire.size(); at += 5) atBoard += wire.compare(at, 5, "ask//") != 0 ? 1 : 0;
  int sent = 0;
  std::printf("%d toggles from 50 addresses, 200 at a time, in %.1f s:\n", toggles, Ms(floodEnd - floodStart) / 1000.0);
  for (const auto& [kind, count] : outcomes) {
    std::printf("  %-22s %6d\n", kind.c_str(), count);
    if (kind == "200" || kind == "409") sent += count;
  }
  std::printf("  switching commands at the board: %d (answers that say carried out: %d; the legitimate one: 1)\n",
              atBoard - 1, sent);
  std::printf("  a legitimate command after the flood: %d in %.0f ms\n", after.status, afterMs);
  return 0;
}
