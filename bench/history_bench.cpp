// What the history and the metrics cost relayctl serve:
//  1. a row written (HistoryStore::Add: the row and its relay's totals in one
//     transaction, WAL, on this machine's disk), alone;
//  2. a verified web command's answer time with the history and without:
//     two serves, each on a simulated board of its own, taking turns;
//  3. the file's size per million rows;
//  4. a scrape of GET /metrics from a serve with 8 boards.
//
// usage: history_bench RELAYCTL RELAYBOARD_SIM [commands] [rows]
#include "child_process.h"
#include "history_store.h"
#include "http_client.h"
#include "pty_pair.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

history::SwitchRecord Record(std::int64_t n) {
  history::SwitchRecord record;
  record.timeMs = 1'796'119'200'000 + n * 1000;
  record.board = "bench";
  const int relay = static_cast<int>(n % 16) + 1;
  const bool on = (n / 16) % 2 == 0;
  record.action = "relay " + std::to_string(relay) + (on ? " on" : " off");
  record.relays = {relay};
  (on ? record.switchedOn : record.switchedOff) = {relay};
  record.before = relay::RelayStates{};
  record.after = relay::RelayStates{};
  record.source = history::Source::Web;
  record.detail = "user relaypanel from 192.168.1.20";
  record.result = history::Result::Done;
  return record;
}

// A serve on its own board: --http on a free port, `history` ("none" for none).
struct Served {
  Served(const std::string& relayctl, const std::string& sim, const relaytest::TempPortsDir& ports, int boards,
         const std::string& history)
      : port(relaytest::FreeLocalPort()) {
    relaytest::ChildIo quiet;
    quiet.stdinPipe = true;
    quiet.stdoutPath = "/dev/null";
    std::vector<std::string> args{relayctl, "serve", "--socket", "none", "--history", history, "--http",
                                  "127.0.0.1:" + std::to_string(port), "--http-no-login", "--poll", "0"};
    for (int b = 1; b <= boards; ++b) {
      const std::string link = ports.Ports() + "/com" + std::to_string(b);
      sims.push_back(std::make_unique<relaytest::ChildProcess>(std::vector<std::string>{sim, "--link", link},
                                                               std::vector<std::pair<std::string, std::string>>{}, quiet));
      relaytest::WaitForPath(link, std::chrono::seconds(30));
      args.insert(args.end(), {"--port", "COM" + std::to_string(b), "--name", "board" + std::to_string(b)});
    }
    relaytest::ChildIo io;
    io.stdinNull = true;
    io.stderrPath = "/dev/null";
    serve = std::make_unique<relaytest::ChildProcess>(
        args, std::vector<std::pair<std::string, std::string>>{{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}},
        io);
    for (int i = 0; i < 2000 && !relaytest::LocalPortAccepts(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int port;
  std::vector<std::unique_ptr<relaytest::ChildProcess>> sims;
  std::unique_ptr<relaytest::ChildProcess> serve;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: history_bench RELAYCTL RELAYBOARD_SIM [commands] [rows]\n");
    return 2;
  }
  const int commands = argc > 3 ? std::stoi(argv[3]) : 300;
  const std::int64_t rows = argc > 4 ? std::stoll(argv[4]) : 1'000'000;
  // On the disk (not a tmpfs): /var/tmp.
  const std::filesystem::path folder = std::filesystem::path("/var/tmp") /
                                       ("relaypanel-history-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  // 1. One row, alone.
  {
    std::string error;
    auto store = history::HistoryStore::Open((folder / "alone.db").string(), history::HistoryStore::Mode::Write, error);
    if (!store) {
      std::fprintf(stderr, "history_bench: %s\n", error.c_str());
      return 1;
    }
    std::vector<double> times;
    for (int n = 0; n < 2000; ++n) {
      const auto start = Clock::now();
      store->Add(Record(n), error);
      times.push_back(Ms(Clock::now() - start));
    }
    std::printf("a row written (with its relay's totals, committed; WAL on %s): median %.3f ms, p99 %.3f ms, 2000 rows\n",
                folder.c_str(), Percentile(times, 0.5), Percentile(times, 0.99));
  }

  // 2. A verified command with the history and without, taking turns.
  {
    relaytest::TempPortsDir withPorts, withoutPorts;
    Served with(argv[1], argv[2], withPorts, 1, (folder / "served.db").string());
    Served without(argv[1], argv[2], withoutPorts, 1, "none");
    std::vector<double> withMs, withoutMs;
    for (int n = 0; n < commands; ++n) {
      const std::string body = std::string(R"({"state":")") + (n % 2 == 0 ? "on" : "off") + "\"}";
      for (Served* served : {&with, &without}) {
        const auto start = Clock::now();
        const relaytest::HttpResult got = relaytest::PostJson(served->port, "/api/boards/board1/relays/3", body);
        const double ms = Ms(Clock::now() - start);
        if (got.status != 200) {
          std::fprintf(stderr, "history_bench: a command answered %d: %s\n", got.status, got.body.c_str());
          return 1;
        }
        (served == &with ? withMs : withoutMs).push_back(ms);
      }
    }
    const double a = Percentile(withMs, 0.5), b = Percentile(withoutMs, 0.5);
    std::printf("a verified web command (%d each, taking turns): median %.2f ms with the history, %.2f ms without "
                "(%+.2f ms); p90 %.2f / %.2f ms\n",
                commands, a, b, a - b, Percentile(withMs, 0.9), Percentile(withoutMs, 0.9));
  }

  // 3. The size of a million rows.
  {
    std::string error;
    const std::string file = (folder / "million.db").string();
    {
      auto store = history::HistoryStore::Open(file, history::HistoryStore::Mode::Write, error);
      const auto start = Clock::now();
      for (std::int64_t n = 0; n < rows; ++n) {
        if (!store->Add(Record(n), error)) {
          std::fprintf(stderr, "history_bench: %s\n", error.c_str());
          return 1;
        }
      }
      std::printf("%lld rows written one by one in %.1f s\n", static_cast<long long>(rows), Ms(Clock::now() - start) / 1000);
    }
    const double mib = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    std::printf("the file with %lld rows: %.1f MiB (%.1f MiB per million rows, %.0f bytes a row)\n",
                static_cast<long long>(rows), mib, mib * 1e6 / static_cast<double>(rows),
                mib * 1024 * 1024 / static_cast<double>(rows));
  }

  // 4. A scrape with 8 boards.
  {
    relaytest::TempPortsDir ports;
    Served served(argv[1], argv[2], ports, 8, (folder / "eight.db").string());
    for (int b = 1; b <= 8; ++b) {
      relaytest::PostJson(served.port, "/api/boards/board" + std::to_string(b) + "/relays/1", R"({"state":"on"})");
    }
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int n = 0; n < 200; ++n) {
      const auto start = Clock::now();
      const relaytest::HttpResult got = relaytest::Http(served.port, "GET", "/metrics");
      times.push_back(Ms(Clock::now() - start));
      bytes = got.body.size();
    }
    std::printf("GET /metrics with 8 boards (%zu bytes): median %.2f ms, p99 %.2f ms, 200 scrapes\n", bytes,
                Percentile(times, 0.5), Percentile(times, 0.99));
  }
  std::filesystem::remove_all(folder);
  return 0;
}
