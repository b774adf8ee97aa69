// relayctl serve for a while under load and faults, and whether what it
// promises held throughout: two simulated boards, MQTT and HTTP commands
// from several clients, event streams held open, the broker killed and
// restarted now and then, a board unplugged and plugged in again, and one
// power cut, with --restore last.
//
// Each (board, relay) of relays 1-8 is driven by one request at a time, its
// states taking turns (on, off, on, ...): a request goes out once the one
// before it was answered (HTTP) or its state was published (MQTT, or after
// 5 s without). Relays 9-16 are never asked for. Then, per invariant:
//   unasked   every switching command at a board (from its log) is the state
//             of the newest request for that relay, or of the one before it
//             while that one was not known to be done, or part of a restore
//             the bridge logged; relays 9-16 never go on
//   200s      every HTTP 200 shows the relay as asked, and the board held it
//             so (replayed from its log) when the answer came
//   recovery  after each fault: the time until the bridge says it is back
//   end       the board's states, the broker's, the API's and the last event
//             of a stream are equal
//   resources the bridge's memory, threads and descriptors, early and late
//
// usage: soak_bench RELAYCTL RELAYBOARD_SIM [seconds] [broker-every] [unplug-every]
#include "child_process.h"
#include "http_client.h"
#include "mqtt_support.h"
#include "pty_pair.h"
#include "sim_board.h"

#include <dirent.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kBoards = 2;
constexpr int kDriven = 8;  // relays 1-8 are asked for; 9-16 never
const char* const kNames[kBoards] = {"a", "b"};

constexpr long long kDayMs = 24LL * 3600 * 1000;

// Milliseconds since local midnight, the simulator's log clock, counted on
// past midnight (a run may cross it).
long long LocalMs() {
  static long long lastMs = 0;
  static long long days = 0;
  static std::mutex mutex;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const long long of = ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
  std::lock_guard lock(mutex);
  if (of + kDayMs / 2 < lastMs) ++days;
  lastMs = of;
  return days * kDayMs + of;
}

long long LogMs(const std::string& stamp) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(stamp.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

struct Request {
  int relay = 0;
  bool on = false;
  bool web = false;
  long long sent = 0;
  std::optional<long long> done;  // answered, or its state published
  bool unsure = false;            // an MQTT request not seen done within 5 s
};

// What one board was asked, its relays' requests in order.
struct Asked {
  std::mutex mutex;
  std::array<std::vector<Request>, kDriven> requests;
};

struct WebAnswer {
  int board = 0;
  int relay = 0;
  bool on = false;
  int status = 0;
  bool shownAsAsked = false;
  long long at = 0;
};

// A line the bridge wrote, and when it was seen.
struct LogLine {
  long long at;
  std::string text;
};

// The bridge's standard error, read as it grows, each line with the time it
// was seen (within 10 ms).
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)), thread_([this] { Follow(); }) {}
  ~LogFollower() {
    stop_ = true;
    thread_.join();
  }
  std::vector<LogLine> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // When a line holding `text` came at or after `since` (nothing: none yet).
  std::optional<long long> After(long long since, const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const LogLine& line : lines_) {
      if (line.at >= since && line.text.find(text) != std::string::npos) return line.at;
    }
    return std::nullopt;
  }

 private:
  void Follow() {
    std::size_t read = 0;
    std::string partial;
    while (!stop_) {
      const std::string text = relaytest::FileText(path_);
      if (text.size() > read) {
        partial += text.substr(read);
        read = text.size();
        const long long now = LocalMs();
        std::size_t end;
        std::lock_guard lock(mutex_);
        while ((end = partial.find('\n')) != std::string::npos) {
          lines_.push_back({now, partial.substr(0, end)});
          partial.erase(0, end + 1);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string path_;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A switching command at a board: relay 0 for all sixteen; `taken` false
// while the board had no power.
struct AtBoard {
  long long at;
  int relay;
  bool on;
  bool taken;
};

struct BoardLog {
  std::vector<AtBoard> commands;
  std::vector<long long> powerBack;  // "! power back": all off again
};

BoardLog ReadBoardLog(const std::string& path) {
  BoardLog log;
  std::ifstream in(path);
  std::string line;
  std::string carry;  // bytes of a command split over two reads
  bool powered = true;
  long long days = 0, last = 0;  // past midnight, as LocalMs
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string stamp, hex;
    fields >> stamp;
    const long long of = LogMs(stamp);
    if (of >= 0 && of + kDayMs / 2 < last) ++days;
    if (of >= 0) last = of;
    const long long at = days * kDayMs + of;
    if (line.find(" ! power back") != std::string::npos) {
      log.powerBack.push_back(at);
      powered = true;
    }
    if (line.find(" ! power cut") != std::string::npos) powered = false;
    while (fields >> hex && hex != "|" && hex != "!") carry.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    std::size_t end;
    while ((end = carry.find("//")) != std::string::npos) {
      const std::string command = carry.substr(0, end);
      carry.erase(0, end + 2);
      if (command == "on" || command == "off") {
        log.commands.push_back({at, 0, command == "on", powered});
      } else if (command.size() == 3 && (command[2] == '+' || command[2] == '-')) {
        log.commands.push_back({at, std::stoi(command.substr(0, 2)), command[2] == '+', powered});
      }
    }
  }
  return log;
}

struct Resources {
  long rssKiB = -1;
  long threads = -1;
  long descriptors = -1;
};

Resources Measure(pid_t pid) {
  Resources r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) r.threads = std::stol(line.substr(8));
  }
  if (DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    r.descriptors = 0;
    while (const dirent* entry = ::readdir(fds)) r.descriptors += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(fds);
  }
  return r;
}

// "0101...": sixteen states from a board's JSON ("" when not available).
std::string StatesOf(const nlohmann::json& board) {
  if (!board.is_object() || board.value("available", false) != true) return {};
  std::string states;
  for (const auto& relay : board["relays"]) states += relay["on"].is_boolean() && relay["on"].get<bool>() ? '1' : '0';
  return states;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak_bench RELAYCTL RELAYBOARD_SIM [seconds] [broker-every] [unplug-every]\n");
    return 2;
  }
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 600;
  const int brokerEvery = argc > 4 ? std::stoi(argv[4]) : 45;
  const int unplugEvery = argc > 5 ? std::stoi(argv[5]) : 100;
  const std::string sim = argv[2];

  relaytest::TempPortsDir ports;
  relaytest::MqttBroker broker;
  std::vector<std::unique_ptr<relaytest::SimBoard>> boards;
  for (int b = 0; b < kBoards; ++b) {
    boards.push_back(std::make_unique<relaytest::SimBoard>(sim, ports, b + 1, std::vector<std::string>{"--state", "0000"}));
  }
  const int port = relaytest::FreeLocalPort();
  const std::string bridgeLog = ports.Root() + "/soak-bridge.log";
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = bridgeLog;
  relaytest::ChildProcess bridge({argv[1], "serve", "--socket", "none", "--mqtt", broker.Url(), "--http", "127.0.0.1:" + std::to_string(port), "--http-no-login",
                                  "--port", "COM1", "--name", kNames[0], "--port", "COM2", "--name", kNames[1],
                                  "--poll", "5", "--restore", "last"},
                                 {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, io);
  LogFollower said(bridgeLog);
  for (int i = 0; i < 2000 && !relaytest::LocalPortAccepts(port); ++i) std::this_thread::sleep_for(10ms);
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/#"});
  for (const char* name : kNames) {
    if (!probe.WaitFor(std::string("relaypanel/") + name + "/available", "online")) {
      std::fprintf(stderr, "soak_bench: board %s never came online:\n%s", name, relaytest::FileText(bridgeLog).c_str());
      return 1;
    }
  }

  std::array<Asked, kBoards> asked;
  std::array<std::array<std::atomic<bool>, kDriven>, kBoards> busy{};
  std::mutex answersMutex;
  std::vector<WebAnswer> answers;
  std::atomic<bool> running{true};   // the clients
  std::atomic<bool> reading{true};   // the event streams' readers
  std::atomic<long> mqttSent{0}, webSent{0}, takenBack{0};

  // The event streams, each read by a thread of its own; the last event of
  // each board as the first stream saw it.
  constexpr int kStreams = 20;
  std::vector<std::unique_ptr<relaytest::EventStream>> streams;
  // From addresses of their own, ten each.
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<relaytest::EventStream>(port, std::vector<std::string>{},
                                                                "127.0.1." + std::to_string(i / 10 + 1)));
  }
  std::mutex lastEventMutex;
  std::map<std::string, std::string> lastEvent;
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      while (reading) {
        const auto event = streams[static_cast<std::size_t>(i)]->Next(200ms);
        if (!event || i != 0) continue;
        const nlohmann::json board = nlohmann::json::parse(*event, nullptr, false);
        if (board.is_discarded()) continue;
        std::lock_guard lock(lastEventMutex);
        lastEvent[board.value("name", "")] = StatesOf(board);
      }
    });
  }

  // The clients: each picks a (board, relay) with no request in flight and
  // asks for its other state, by MQTT or HTTP.
  constexpr int kClients = 6;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1u);
      while (running) {
        const int b = std::uniform_int_distribution<int>(0, kBoards - 1)(random);
        const int r = std::uniform_int_distribution<int>(1, kDriven)(random);
        bool expected = false;
        if (!busy[static_cast<std::size_t>(b)][static_cast<std::size_t>(r - 1)].compare_exchange_strong(expected, true)) {
          continue;
        }
        Asked& board = asked[static_cast<std::size_t>(b)];
        Request request;
        request.relay = r;
        request.web = random() % 2 == 0;
        std::size_t index;
        {
          std::lock_guard lock(board.mutex);
          auto& list = board.requests[static_cast<std::size_t>(r - 1)];
          request.on = list.empty() || !list.back().on;
          request.sent = LocalMs();
          list.push_back(request);
          index = list.size() - 1;
        }
        const std::string base = std::string("relaypanel/") + kNames[b] + "/relay/" + std::to_string(r);
        std::optional<long long> done;
        bool unsure = false;
        bool neverCarriedOut = false;
        if (request.web) {
          ++webSent;
          // Each client from an address of its own (one address may hold 16
          // connections).
          const relaytest::HttpResult got = relaytest::HttpFrom(
              "127.0.0." + std::to_string(10 + c), port, "POST",
              std::string("/api/boards/") + kNames[b] + "/relays/" + std::to_string(r),
              request.on ? R"({"state":"on"})" : R"({"state":"off"})", {"Content-Type: application/json"});
          done = LocalMs();
          // Answers that say the command was never carried out: it is taken
          // back from the requests.
          neverCarriedOut = got.body.find("was sent") == std::string::npos && (got.status == 0 ||
                            (got.status == 504 && got.body.find("not carried out") != std::string::npos) ||
                            (got.status == 503 && (got.body.find("commands wait for") != std::string::npos ||
                                                   got.body.find("does not answer") != std::string::npos ||
                                                   got.body.find("not there") != std::string::npos ||
                                                   got.body.find("went away") != std::string::npos)));
          WebAnswer answer{b, r, request.on, got.status, false, *done};
          if (got.status == 200) {
            const nlohmann::json json = nlohmann::json::parse(got.body, nullptr, false);
            answer.shownAsAsked = !json.is_discarded() && json["relays"][static_cast<std::size_t>(r - 1)]["on"] == request.on;
          }
          std::lock_guard lock(answersMutex);
          answers.push_back(answer);
        } else {
          ++mqttSent;
          const std::size_t before = probe.SeenCount();
          probe.Publish(base + "/set", request.on ? "ON" : "OFF");
          // Done once a state message published after it says so.
          for (int i = 0; i < 500 && !done; ++i) {
            for (const auto& message : probe.SeenFrom(before)) {
              if (message.topic == base && message.payload == (request.on ? "ON" : "OFF")) done = LocalMs();
            }
            if (!done) std::this_thread::sleep_for(10ms);
          }
          unsure = !done;
        }
        {
          std::lock_guard lock(board.mutex);
          auto& list = board.requests[static_cast<std::size_t>(r - 1)];
          if (neverCarriedOut) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));  // the newest: one at a time
            ++takenBack;
          } else {
            list[index].done = done;
            list[index].unsure = unsure;
          }
        }
        busy[static_cast<std::size_t>(b)][static_cast<std::size_t>(r - 1)] = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(random)));
      }
    });
  }

  // The faults, by the clock.
  struct Fault {
    std::string what;
    long long endedAt;
    std::string backWhen;  // the bridge's line that says it is back
  };
  std::vector<Fault> faults;
  // When the broker was away: an MQTT request sent then may come twice
  // (QoS 1 is at least once, and an acknowledgement lost with the broker
  // makes the client send it again).
  std::vector<std::pair<long long, long long>> brokerAway;
  std::array<std::vector<long long>, kBoards> pluggedIn;  // a new board, all off
  const auto start = Clock::now();
  std::this_thread::sleep_for(30s < std::chrono::seconds(seconds) ? 30s : std::chrono::seconds(seconds / 4));
  const Resources early = Measure(bridge.Pid());
  auto nextBroker = start + std::chrono::seconds(brokerEvery);
  auto nextUnplug = start + std::chrono::seconds(unplugEvery);
  auto powerCut = start + std::chrono::seconds(seconds / 2 + 7);
  bool powerDone = false;
  int unplugged = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    const auto now = Clock::now();
    if (now >= nextBroker) {
      const long long stopped = LocalMs();
      broker.Stop();
      std::this_thread::sleep_for(2s);
      broker.Start();
      brokerAway.emplace_back(stopped, LocalMs());
      faults.push_back({"broker restarted (board a)", LocalMs(), "a: connected to the broker"});
      faults.push_back({"broker restarted (board b)", faults.back().endedAt, "b: connected to the broker"});
      nextBroker += std::chrono::seconds(brokerEvery);
    } else if (now >= nextUnplug) {
      relaytest::SimBoard& board = *boards[static_cast<std::size_t>(unplugged % kBoards)];
      board.Unplug();
      std::this_thread::sleep_for(2s);
      pluggedIn[static_cast<std::size_t>(unplugged % kBoards)].push_back(LocalMs());
      board.PlugIn();
      faults.push_back({std::string("board ") + kNames[unplugged % kBoards] + " unplugged", LocalMs(),
                        std::string(kNames[unplugged % kBoards]) + ": holding"});
      ++unplugged;
      nextUnplug += std::chrono::seconds(unplugEvery);
    } else if (!powerDone && now >= powerCut) {
      boards[1]->Fault(SIGUSR2);
      std::this_thread::sleep_for(3s);
      boards[1]->Fault(SIGUSR2);
      faults.push_back({"board b's power cut for 3 s", LocalMs(), "b: back after"});
      powerDone = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  running = false;
  for (std::thread& t : clients) t.join();
  // Settled: every queue worked off and verified, a poll published.
  std::this_thread::sleep_for(7s);
  const Resources late = Measure(bridge.Pid());

  // The end: board, broker, API and stream agree.
  int equalAtEnd = 0;
  std::string endReport;
  const relaytest::HttpResult all = relaytest::HttpFrom("127.0.2.1", port, "GET", "/api/boards");
  const nlohmann::json api = nlohmann::json::parse(all.body, nullptr, false);
  for (int b = 0; b < kBoards; ++b) {
    const BoardLog log = ReadBoardLog(ports.Root() + "/com" + std::to_string(b + 1) + ".log");
    std::string held(16, '0');
    // The board's own state lines: the last one is what it holds.
    std::ifstream statesFile(ports.Root() + "/com" + std::to_string(b + 1) + ".log.states");
    std::string line, lastLine;
    while (std::getline(statesFile, line)) {
      if (line.find(" relays ") != std::string::npos) lastLine = line;
    }
    const std::size_t at = lastLine.find(" relays ");
    if (at != std::string::npos) held = lastLine.substr(at + 8, 16);
    std::string broker16;
    for (int r = 1; r <= 16; ++r) {
      const auto payload = probe.Last(std::string("relaypanel/") + kNames[b] + "/relay/" + std::to_string(r));
      broker16 += payload == "ON" ? '1' : payload == "OFF" ? '0' : '?';
    }
    const std::string fromApi = api.is_array() && api.size() > static_cast<std::size_t>(b) ? StatesOf(api[static_cast<std::size_t>(b)]) : "";
    std::string fromStream;
    {
      std::lock_guard lock(lastEventMutex);
      fromStream = lastEvent[kNames[b]];
    }
    const bool equal = held == broker16 && held == fromApi && held == fromStream;
    equalAtEnd += equal ? 1 : 0;
    endReport += std::string("    ") + kNames[b] + ": board " + held + ", broker " + broker16 + ", API " + fromApi +
                 ", stream " + fromStream + (equal ? "" : "  DIFFER") + "\n";
  }
  reading = false;
  for (std::thread& t : readers) t.join();

  // Every command at the boards against the requests.
  const std::vector<LogLine> lines = said.Lines();
  long commands = 0, unasked = 0, restoring = 0, lateAfterUnsure = 0, neverAskedOn = 0;
  std::string examples;
  for (int b = 0; b < kBoards; ++b) {
    const BoardLog log = ReadBoardLog(ports.Root() + "/com" + std::to_string(b + 1) + ".log");
    // The restores the bridge logged, with the commands it sent: exempt
    // once each, in order.
    struct Restored {
      long long at;  // when the bridge said it: the commands came before
      int relay;
      bool on;
    };
    std::vector<Restored> restoreSent;
    for (const LogLine& l : lines) {
      if (l.text.rfind(std::string("relayctl serve: ") + kNames[b] + ": ", 0) != 0) continue;
      const std::size_t sent = l.text.find("(sent ");
      if (l.text.find("a power cut;") == std::string::npos || sent == std::string::npos) continue;
      std::istringstream words(l.text.substr(sent + 6));
      std::string command;
      while (words >> command) {
        if (command.size() >= 3 && (command[2] == '+' || command[2] == '-')) {
          restoreSent.push_back({l.at, std::stoi(command.substr(0, 2)), command[2] == '+'});
        } else if (command.rfind("off//", 0) == 0 || command.rfind("on//", 0) == 0) {
          restoreSent.push_back({l.at, 0, command[1] == 'n'});
        }
      }
    }
    std::lock_guard lock(asked[static_cast<std::size_t>(b)].mutex);
    for (const AtBoard& command : log.commands) {
      ++commands;
      const auto exempt = std::find_if(restoreSent.begin(), restoreSent.end(), [&](const Restored& r) {
        return r.relay == command.relay && r.on == command.on && command.at <= r.at && command.at >= r.at - 2000;
      });
      if (exempt != restoreSent.end()) {
        restoreSent.erase(exempt);
        ++restoring;
        continue;
      }
      bool bad = false;
      for (int r = 1; r <= 16; ++r) {
        if (command.relay != 0 && command.relay != r) continue;
        if (r > kDriven) {
          if (command.on) {
            ++neverAskedOn;
            bad = true;
          }
          continue;
        }
        const auto& list = asked[static_cast<std::size_t>(b)].requests[static_cast<std::size_t>(r - 1)];
        // The newest request sent before the board took the command.
        std::ptrdiff_t k = -1;
        for (std::size_t i = 0; i < list.size() && list[i].sent <= command.at; ++i) k = static_cast<std::ptrdiff_t>(i);
        if (k < 0) {
          bad = bad || command.on;  // nobody had asked for it yet: only off is its state
          continue;
        }
        if (list[static_cast<std::size_t>(k)].on == command.on) continue;
        // The one before, while it was not known to be done.
        if (k > 0) {
          const Request& before = list[static_cast<std::size_t>(k - 1)];
          const bool mayComeTwice = !before.web && std::any_of(brokerAway.begin(), brokerAway.end(), [&](const auto& away) {
            return before.sent <= away.second + 2000 && before.done.value_or(away.first) >= away.first;
          });
          // After a request not seen done (dropped, as a rule), the board may
          // already hold the next one's state, so that one looks done at
          // once, before its own command went out.
          const bool doneUnclear = !before.web && k > 1 && list[static_cast<std::size_t>(k - 2)].unsure;
          if (before.unsure || !before.done || *before.done >= command.at || mayComeTwice || doneUnclear) {
            ++lateAfterUnsure;
            continue;
          }
        }
        bad = true;
      }
      if (bad) {
        ++unasked;
        // The first few, with the requests for that relay around them.
        if (unasked <= 5) {
          examples += std::string("    ") + kNames[b] + " at " + std::to_string(command.at) + " ms: " +
                      (command.relay == 0 ? std::string(command.on ? "on//" : "off//")
                                          : std::to_string(command.relay) + (command.on ? "+" : "-")) +
                      "\n";
          for (const LogLine& l : lines) {
            if (l.at >= command.at - 3000 && l.at <= command.at + 3000) {
              examples += "      said at " + std::to_string(l.at) + " ms: " + l.text + "\n";
            }
          }
          for (int r = 1; command.relay != 0 && r <= kDriven; ++r) {
            if (r != command.relay) continue;
            for (const Request& q : asked[static_cast<std::size_t>(b)].requests[static_cast<std::size_t>(r - 1)]) {
              if (q.sent < command.at - 10000 || q.sent > command.at + 2000) continue;
              examples += std::string("      asked ") + (q.on ? "on" : "off") + " by " + (q.web ? "HTTP" : "MQTT") +
                          " at " + std::to_string(q.sent) + " ms, done " +
                          (q.done ? "at " + std::to_string(*q.done) + " ms" : std::string("not seen")) + "\n";
            }
          }
        }
      }
    }
  }

  // Every 200: shown as asked, and the board held it so when it was answered.
  long ok200 = 0, shownWrong = 0, notHeld = 0;
  std::map<int, long> statuses;
  for (const WebAnswer& answer : answers) {
    ++statuses[answer.status];
    if (answer.status != 200) continue;
    ++ok200;
    if (!answer.shownAsAsked) ++shownWrong;
    const BoardLog log = ReadBoardLog(ports.Root() + "/com" + std::to_string(answer.board + 1) + ".log");
    // Replayed: the commands it took up to the answer, from the last power-on
    // or plug-in (the board starts all off either way).
    long long startedAt = -1;
    for (const long long at : log.powerBack) startedAt = at <= answer.at ? std::max(startedAt, at) : startedAt;
    for (const long long at : pluggedIn[static_cast<std::size_t>(answer.board)]) {
      startedAt = at <= answer.at ? std::max(startedAt, at) : startedAt;
    }
    bool state = false;
    for (const AtBoard& command : log.commands) {
      if (command.at > answer.at) break;
      if (command.at < startedAt || !command.taken) continue;
      if (command.relay == 0 || command.relay == answer.relay) state = command.on;
    }
    if (state != answer.on) ++notHeld;
  }

  std::printf("relayctl serve soak: %d s, 2 boards, %d clients (MQTT and HTTP), %d event streams; the broker restarted "
              "every %d s, a board unplugged every %d s, one power cut; --restore last\n",
              seconds, kClients, kStreams, brokerEvery, unplugEvery);
  std::printf("  requests: %ld MQTT, %ld HTTP (%ld of them answered as not carried out); commands at the boards: %ld "
              "(%ld of them a restore)\n",
              mqttSent.load(), webSent.load(), takenBack.load(), commands, restoring);
  std::printf("  unasked commands: %ld (relays never asked for switched on: %ld); commands of the request before "
              "the newest, while that one was not known done or may have come twice (MQTT across a broker restart): "
              "%ld\n%s",
              unasked, neverAskedOn, lateAfterUnsure, examples.c_str());
  std::printf("  HTTP answers:");
  for (const auto& [status, count] : statuses) std::printf(" %d x%ld", status, count);
  std::printf("; 200s not showing the relay as asked: %ld; 200s whose relay the board did not hold so: %ld\n",
              shownWrong, notHeld);
  std::printf("  back after each fault (the bridge's line, from the fault's end):\n");
  for (const Fault& fault : faults) {
    const auto back = said.After(fault.endedAt, fault.backWhen);
    if (back) {
      std::printf("    %-28s %6lld ms (ended at %lld ms)\n", fault.what.c_str(), *back - fault.endedAt, fault.endedAt);
    } else {
      std::printf("    %-28s never\n", fault.what.c_str());
    }
  }
  std::printf("  states equal at the end (board, broker, API, event stream): %d of %d boards\n%s", equalAtEnd, kBoards,
              endReport.c_str());
  std::printf("  the bridge after 30 s: RSS %.1f MiB, %ld threads, %ld descriptors; at the end: RSS %.1f MiB, %ld threads, "
              "%ld descriptors\n",
              static_cast<double>(early.rssKiB) / 1024.0, early.threads, early.descriptors,
              static_cast<double>(late.rssKiB) / 1024.0, late.threads, late.descriptors);
  bridge.Signal(SIGTERM);
  bridge.WaitForExit(10s);
  return unasked == 0 && shownWrong == 0 && notHeld == 0 && equalAtEnd == kBoards ? 0 : 1;
}
