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
//   operator  an operator's flood (100 clients of one login, from 20
//             addresses, toggling its relays for 10 s) while another login
//             sends a command every 300 ms: that one's answer times
//   prefix    1,024 half-sent requests, each from its own address of one
//             IPv6 /64 (in the network namespace run-benchmarks runs in),
//             while another prefix sends GETs: how many the server keeps,
//             and the other's answer times
//   locked    the history file's write lock held by another program for
//             10 s while commands come every 300 ms: their answer times,
//             and the rows once the lock is let go
//
// usage: web_attack_bench RELAYCTL RELAYBOARD_SIM [toggles]
#include "child_process.h"
#include "http_client.h"
#include "pty_pair.h"
#include "sim_board.h"

#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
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

// How many of `held` the server still holds (those it closed read as
// ended); all of them closed here.
int HeldAndClosed(const std::vector<int>& held) {
  int stillOpen = 0;
  for (const int fd : held) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    stillOpen += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
  }
  for (const int fd : held) ::close(fd);
  return stillOpen;
}

// A relayctl serve --http on 127.0.0.1 with `args` besides, its log in
// `ports`; nothing when it does not listen, and hold its board, within 20 s
// (`login`: an Authorization header that may look).
std::unique_ptr<relaytest::ChildProcess> Serve(const std::string& relayctl, const relaytest::TempPortsDir& ports,
                                               int port, std::vector<std::string> args, const std::string& login = "") {
  args.insert(args.begin(), {relayctl, "serve", "--socket", "none", "--http", "127.0.0.1:" + std::to_string(port),
                             "--poll", "0"});
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = ports.Root() + "/serve-" + std::to_string(port) + ".log";
  auto serve = std::make_unique<relaytest::ChildProcess>(
      args, std::vector<std::pair<std::string, std::string>>{{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}},
      io);
  for (int i = 0; i < 2000; ++i) {
    const relaytest::HttpResult got = relaytest::HttpFrom("127.0.2.1", port, "GET", "/api/boards/com1", "",
                                                          login.empty() ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{login});
    if (got.body.find("\"available\":true") != std::string::npos) return serve;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "relayctl serve did not hold its board:\n%s", relaytest::FileText(io.stderrPath).c_str());
  return nullptr;
}

// How many commands for relay 16 the board has received.
int Relay16Commands(const relaytest::SimBoard& board) {
  const std::string wire = board.ReceivedNow();
  int count = 0;
  for (std::size_t at = 0; at + 5 <= wire.size(); at += 5) count += wire.compare(at, 2, "16") == 0 ? 1 : 0;
  return count;
}

struct Timed {
  std::vector<double> carried;   // ms from the request to its command at the board, sorted
  std::vector<double> answered;  // ms to its answer, sorted
  int ok = 0;                    // answered 200
};

// A command of `login` (an Authorization header; "" for none) for relay 16
// every 300 ms, `count` of them, while `busy` runs beside.
template <typename Busy>
Timed TimedBeside(const relaytest::SimBoard& board, int port, const std::string& login, int count, Busy busy) {
  std::atomic<bool> going{true};
  std::thread beside([&] { busy(going); });
  std::this_thread::sleep_for(1s);  // the load in full
  Timed timed;
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!login.empty()) headers.push_back(login);
  for (int i = 0; i < count; ++i) {
    const int before = Relay16Commands(board);
    const auto start = Clock::now();
    auto answer = std::async(std::launch::async, [&, i] {
      return relaytest::HttpFrom("127.0.2.1", port, "POST", "/api/boards/com1/relays/16",
                                 i % 2 == 0 ? R"({"state":"on"})" : R"({"state":"off"})", headers);
    });
    while (Relay16Commands(board) == before && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
    timed.carried.push_back(Ms(Clock::now() - start));
    const relaytest::HttpResult got = answer.get();
    timed.answered.push_back(Ms(Clock::now() - start));
    timed.ok += got.status == 200 ? 1 : 0;
    std::this_thread::sleep_for(300ms);
  }
  going = false;
  beside.join();
  std::sort(timed.carried.begin(), timed.carried.end());
  std::sort(timed.answered.begin(), timed.answered.end());
  return timed;
}

void PrintTimed(const Timed& timed) {
  std::printf("  %d answered 200; at the board after median %.1f ms, max %.1f ms; answered (verified) after median "
              "%.1f ms, max %.1f ms\n",
              timed.ok, timed.carried[timed.carried.size() / 2], timed.carried.back(),
              timed.answered[timed.answered.size() / 2], timed.answered.back());
}

// "pw" as SHA-512 crypt makes it.
const char* const kHash = "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/";

int OperatorFlood(const std::string& relayctl, const relaytest::TempPortsDir& ports, const relaytest::SimBoard& board) {
  const std::string users = ports.Root() + "/users";
  std::ofstream(users) << "flood:" << kHash << ":operator:1-8\nother:" << kHash << ":operator:16\n";
  ::chmod(users.c_str(), 0600);
  const int port = relaytest::FreeLocalPort();
  const std::string other = "Authorization: Basic b3RoZXI6cHc=";  // other:pw
  const auto serve = Serve(relayctl, ports, port, {"--http-users", users}, other);
  if (!serve) return 1;
  std::atomic<int> flooded{0};
  const Timed timed = TimedBeside(board, port, other, 20, [&](std::atomic<bool>& going) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 100; ++c) {
      clients.emplace_back([&, c] {
        const std::string from = "127.0.4." + std::to_string(c % 20 + 1);
        while (going) {
          relaytest::HttpFrom(from, port, "POST", "/api/boards/com1/relays/" + std::to_string(c % 8 + 1),
                              R"({"state":"toggle"})",
                              {"Content-Type: application/json", "Authorization: Basic Zmxvb2Q6cHc="});
          ++flooded;
        }
      });
    }
    for (std::thread& t : clients) t.join();
  });
  std::printf("an operator's flood (100 clients of one login from 20 addresses, %d requests) while another login "
              "sends 20 commands, one every 300 ms:\n", flooded.load());
  PrintTimed(timed);
  // Ended as a service is, so that it gives the port back for the next.
  serve->Signal(SIGTERM);
  serve->WaitForExit(10s);
  return 0;
}

// A connection from `from` (an IPv6 address this namespace routes to
// itself) to [::1]:`port`; -1 when none.
int ConnectFrom6(const std::string& from, int port) {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int yes = 1;
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_port = htons(static_cast<std::uint16_t>(port));
  server.sin6_addr = in6addr_loopback;
  if (::setsockopt(s, IPPROTO_IPV6, IPV6_FREEBIND, &yes, sizeof yes) != 0 ||
      ::inet_pton(AF_INET6, from.c_str(), &source.sin6_addr) != 1 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int PrefixOfSlowSenders(const std::string& relayctl, const relaytest::TempPortsDir& ports) {
  // Both prefixes routed to this namespace's loopback (root in a namespace
  // of its own, as run-benchmarks gives it).
  if (std::system("ip -6 route add local 2001:db8:1::/64 dev lo 2>/dev/null && "
                  "ip -6 route add local 2001:db8:2::/64 dev lo 2>/dev/null") != 0) {
    std::printf("an IPv6 /64 of slow senders: skipped (needs root in a network namespace of its own)\n");
    return 0;
  }
  const int port = relaytest::FreeLocalPort();
  std::vector<std::string> args{relayctl, "serve", "--socket", "none", "--http", "[::1]:" + std::to_string(port),
                                "--http-no-login", "--poll", "0"};
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = ports.Root() + "/serve-prefix.log";
  relaytest::ChildProcess serve(args, {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, io);
  const auto get = [&] {
    const int fd = ConnectFrom6("2001:db8:2::1", port);
    if (fd < 0) return 0;
    const std::string request = "GET /api/boards HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0 ? 200 : 0;
  };
  for (int i = 0; i < 2000 && get() != 200; ++i) std::this_thread::sleep_for(10ms);
  std::vector<int> held;
  int opened = 0;
  for (int i = 0; i < 1024; ++i) {
    char from[64];
    std::snprintf(from, sizeof from, "2001:db8:1::%x", i + 1);
    const int fd = ConnectFrom6(from, port);
    if (fd < 0) continue;
    ++opened;
    const std::string half = "GET /api/boards HTTP/1.1\r\nHost: [::1]\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the server takes or closes them
  std::vector<double> times;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    ok += get() == 200 ? 1 : 0;
    times.push_back(Ms(Clock::now() - start));
  }
  const int stillOpen = HeldAndClosed(held);
  std::sort(times.begin(), times.end());
  std::printf("1,024 half-sent requests from as many addresses of one IPv6 /64, and 20 GETs from another prefix:\n");
  std::printf("  %d of the 1,024 connected; held by the server after 0.5 s: %d; the other prefix's GETs: %d answered 200, "
              "median %.1f ms, max %.1f ms\n",
              opened, stillOpen, ok, times[times.size() / 2], times.back());
  serve.Signal(SIGTERM);
  serve.WaitForExit(10s);
  return 0;
}

int LockedHistory(const std::string& relayctl, const relaytest::TempPortsDir& ports, const relaytest::SimBoard& board) {
  const std::string file = ports.Root() + "/history.db";
  const int port = relaytest::FreeLocalPort();
  const auto serve = Serve(relayctl, ports, port, {"--http-no-login", "--history", file});
  if (!serve) return 1;
  // The file made, then its write lock held by another program.
  relaytest::HttpFrom("127.0.2.1", port, "POST", "/api/boards/com1/relays/15", R"({"state":"on"})",
                      {"Content-Type: application/json"});
  sqlite3* holder = nullptr;
  if (::sqlite3_open(file.c_str(), &holder) != SQLITE_OK ||
      ::sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot hold the history's lock\n");
    return 1;
  }
  const Timed timed = TimedBeside(board, port, "", 20, [](std::atomic<bool>& going) {
    while (going) std::this_thread::sleep_for(50ms);
  });
  ::sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  ::sqlite3_close(holder);
  std::size_t rows = 0;
  for (int i = 0; i < 100; ++i) {
    const relaytest::HttpResult got = relaytest::HttpFrom("127.0.2.1", port, "GET", "/api/history?limit=1000");
    rows = 0;
    for (std::size_t at = 0; (at = got.body.find("\"action\"", at)) != std::string::npos; ++at) ++rows;
    if (rows >= 21) break;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("the history's write lock held by another program while 20 commands come, one every 300 ms:\n");
  PrintTimed(timed);
  std::printf("  rows once the lock was let go: %zu of 21\n", rows);
  return 0;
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
  const int stillOpen = HeldAndClosed(held);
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
  bridge.Signal(SIGTERM);
  bridge.WaitForExit(10s);
  const int flood = OperatorFlood(argv[1], ports, board);
  const int prefix = PrefixOfSlowSenders(argv[1], ports);
  return flood + prefix + LockedHistory(argv[1], ports, board);
}
