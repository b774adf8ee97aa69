// relayctl serve --http under load, on 127.0.0.1 against a simulated board:
// many clients each holding GET /api/events while a few post toggles as fast
// as they are answered, for a while. Figures: commands answered per second
// against the protocol's ceiling (one command per 20 ms read window), the
// answer time, whether every verified state reached every event stream, and
// the bridge's peak memory.
//
// usage: web_bench RELAYCTL RELAYBOARD_SIM [streams] [posters] [seconds]
#include "child_process.h"
#include "http_client.h"
#include "peak_memory.h"
#include "pty_pair.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The relays on in a board's JSON, as sixteen 0/1: what identifies a state.
std::string StatesOf(const std::string& board) {
  const nlohmann::json json = nlohmann::json::parse(board, nullptr, false);
  if (json.is_discarded() || !json.contains("relays")) return {};
  std::string states;
  for (const auto& relay : json["relays"]) states += relay["on"].is_boolean() && relay["on"].get<bool>() ? '1' : '0';
  return json["available"] == true ? states : std::string();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: web_bench RELAYCTL RELAYBOARD_SIM [streams] [posters] [seconds]\n");
    return 2;
  }
  const int streams = argc > 3 ? std::stoi(argv[3]) : 200;
  const int posters = argc > 4 ? std::stoi(argv[4]) : 20;
  const int seconds = argc > 5 ? std::stoi(argv[5]) : 30;
  relaytest::TempPortsDir ports;
  const std::string link = ports.Ports() + "/com1";
  relaytest::ChildIo quiet;
  quiet.stdinPipe = true;
  quiet.stdoutPath = "/dev/null";
  relaytest::ChildProcess sim({argv[2], "--link", link}, {}, quiet);
  relaytest::WaitForPath(link, std::chrono::seconds(30));
  const int port = relaytest::FreeLocalPort();
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = "/dev/null";
  relaytest::ChildProcess bridge({argv[1], "serve", "--socket", "none", "--http", "127.0.0.1:" + std::to_string(port), "--http-no-login", "--poll", "0"},
                                 {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, io);
  for (int i = 0; i < 2000 && !relaytest::LocalPortAccepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<std::unique_ptr<relaytest::EventStream>> held;
  // Ten streams from each loopback address, and each poster from one of its
  // own: the server holds at most 16 connections from one address.
  for (int i = 0; i < streams; ++i) {
    held.push_back(std::make_unique<relaytest::EventStream>(
        port, std::vector<std::string>{}, "127.0.2." + std::to_string(i / 10 + 1)));
  }
  // Each stream's states, read by threads of their own (ten streams each).
  std::vector<std::set<std::string>> seen(static_cast<std::size_t>(streams));
  std::atomic<bool> posting{true};
  std::atomic<bool> reading{true};
  std::vector<std::thread> readers;
  for (int first = 0; first < streams; first += 10) {
    readers.emplace_back([&, first] {
      while (reading) {
        for (int i = first; i < std::min(first + 10, streams); ++i) {
          while (const auto event = held[static_cast<std::size_t>(i)]->Next(std::chrono::milliseconds(1))) {
            seen[static_cast<std::size_t>(i)].insert(StatesOf(*event));
          }
        }
      }
    });
  }

  std::mutex mutex;
  std::set<std::string> verified;
  std::vector<double> answerMs;
  int answered = 0, switchedSince = 0, timedOut = 0, other = 0;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; posting; ++n) {
        const auto sent = Clock::now();
        const relaytest::HttpResult got = relaytest::HttpFrom(
            "127.0.3." + std::to_string(p + 1), port, "POST", "/api/boards/com1/relays/" + std::to_string((p + n) % 16 + 1),
            R"({"state":"toggle"})", {"Content-Type: application/json"});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        std::lock_guard lock(mutex);
        if (got.status == 200) {
          ++answered;
          answerMs.push_back(ms);
          verified.insert(StatesOf(got.body));
        } else if (got.status == 409) {
          ++switchedSince;  // carried out, then toggled back by another client before its verification
        } else if (got.status == 504) {
          ++timedOut;
        } else {
          ++other;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  posting = false;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The last states reach the streams.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  reading = false;
  for (std::thread& t : readers) t.join();

  if (std::getenv("WEB_BENCH_DEBUG") != nullptr) {
    std::fprintf(stderr, "stream 0 saw %zu states; raw %zu bytes: %s\n", seen[0].size(), held[0]->Raw().size(),
                 held[0]->Raw().substr(0, 600).c_str());
  }
  int complete = 0;
  for (const std::set<std::string>& stream : seen) {
    complete += std::includes(stream.begin(), stream.end(), verified.begin(), verified.end()) ? 1 : 0;
  }
  std::sort(answerMs.begin(), answerMs.end());
  const auto at = [&](double q) { return answerMs.empty() ? 0.0 : answerMs[static_cast<std::size_t>(q * static_cast<double>(answerMs.size() - 1))]; };
  std::printf("relayctl serve --http, %d event streams held, %d clients posting toggles for %.0f s:\n", streams,
              posters, elapsed);
  std::printf("  %d answered 200 and %d 409 (toggled back by another client before the verifying query): %.1f "
              "carried out per second (the protocol's ceiling is 50 commands per second), %d not verified within 2 s, "
              "%d other\n",
              answered, switchedSince, (answered + switchedSince) / elapsed, timedOut, other);
  std::printf("  answer time median %.0f ms, p95 %.0f ms, max %.0f ms\n", at(0.5), at(0.95), at(1.0));
  std::printf("  %zu distinct verified states; streams that received every one: %d of %d\n", verified.size(),
              complete, streams);
  std::printf("  the bridge's peak memory (VmHWM): %.1f MiB\n", static_cast<double>(relaybench::PeakKiB(std::to_string(bridge.Pid()))) / 1024.0);
  return 0;
}
