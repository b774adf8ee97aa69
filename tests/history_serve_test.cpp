// relayctl serve keeping its history and metrics, against a simulated
// board: a row for each source, a row that outlives a SIGKILL right after
// its answer, a history file it cannot use, pruning, and the metrics'
// scrape as Prometheus' promtool reads it.
#include "built_path.h"
#include "child_process.h"
#include "history_store.h"
#include "http_client.h"
#include "mqtt_support.h"
#include "sim_board.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <csignal>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relaytest::Http;
using relaytest::PostJson;

const std::string kLogin = "Authorization: Basic cmVsYXlwYW5lbDpzM2NyZXQ=";  // relaypanel:s3cret

const char* const kConfig =
    "[board.bench]\nport = \"COM1\"\nrestore = \"last\"\n"
    "[board.bench.relay.5]\nname = \"Door\"\npulse = \"100ms\"\n"
    "[board.bench.relay.9]\nmax_on = \"300ms\"\n"
    "[[board.bench.interlock]]\nrelays = [3, 4]\n";

// relayctl serve with --http (a login), its local socket and --history in
// the test's folder, and `extra`; ready once it accepts connections.
class Served {
 public:
  Served(const relaytest::TempPortsDir& ports, const std::string& history, std::vector<std::string> extra = {})
      : port_(relaytest::FreeLocalPort()), log_(ports.Root() + "/serve.log"), socket_(ports.Root() + "/serve.sock") {
    std::ofstream(ports.Root() + "/http-password") << "s3cret\n";
    std::vector<std::string> args{RELAYCTL, "serve", "--http", "127.0.0.1:" + std::to_string(port_),
                                  "--http-password-file", ports.Root() + "/http-password", "--socket", socket_,
                                  "--history", history, "--poll", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = relaytest::StartListening(args, ports, log_, port_);
  }
  int Port() const { return port_; }
  const std::string& Socket() const { return socket_; }
  std::string Log() const { return relaytest::FileText(log_); }
  relaytest::ChildProcess& Process() { return *process_; }
  relaytest::HttpResult Get(const std::string& path) const { return Http(port_, "GET", path, "", {kLogin}); }
  relaytest::HttpResult Post(const std::string& path, const std::string& body) const {
    return PostJson(port_, path, body, {kLogin});
  }
  // GET /api/history's changes, oldest first, once `until` holds for them
  // (20 s at most).
  json ChangesOnce(const std::function<bool(const json&)>& until) const {
    json changes = json::array();
    for (int i = 0; i < 200; ++i) {
      const relaytest::HttpResult got = Get("/api/history?limit=1000");
      if (got.status == 200) {
        const json answer = json::parse(got.body);
        changes = json::array();
        for (const json& row : answer["changes"]) changes.insert(changes.begin(), row);
        if (until(changes)) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return changes;
  }

 private:
  int port_;
  std::string log_;
  std::string socket_;
  std::unique_ptr<relaytest::ChildProcess> process_;
};

bool HasSource(const json& changes, const std::string& source) {
  return std::any_of(changes.begin(), changes.end(), [&](const json& row) { return row["source"] == source; });
}

TEST(ServeHistory, EverySourceGivesItsRow) {
  relaytest::TempPortsDir ports;
  relaytest::MqttBroker broker;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << kConfig;
  Served serve(ports, ports.Root() + "/history.db", {"--mqtt", broker.Url()});
  ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();

  // Online once its set topics are subscribed.
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/bench/available"});
  ASSERT_TRUE(probe.WaitFor("relaypanel/bench/available", "online")) << serve.Log();
  probe.Publish("relaypanel/bench/relay/1/set", "ON");
  ASSERT_EQ(board.Received("ask//01+//ask//"), "ask//01+//ask//") << serve.Log();
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/2", R"({"state":"on"})").status, 200);
  const relaytest::Finished viaSocket = relaytest::RunToEnd(
      {RELAYCTL, "--server", serve.Socket(), "--board", "bench", "on", "6"}, {{"XDG_CONFIG_HOME", ports.Root()}},
      ports.Root(), 30s);
  EXPECT_EQ(viaSocket.exitCode, 0) << viaSocket.err;
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/4", R"({"state":"on"})").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/3", R"({"state":"on"})").status, 200);  // 4 goes off first
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/door/pulse", "{}").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/9", R"({"state":"on"})").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/all", R"({"state":"on"})").status, 409);
  // Its time limit and the pulse's end come by themselves.
  serve.ChangesOnce([](const json& c) { return HasSource(c, "max_on") && HasSource(c, "pulse-end"); });
  // A power cut: the board silent, then back with all off; brought back to
  // the states it should hold.
  ASSERT_TRUE(board.Fault(SIGUSR2));
  for (int i = 0; i < 200 && json::parse(serve.Get("/api/boards/bench").body)["available"] == true; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(board.Fault(SIGUSR2));
  const json changes = serve.ChangesOnce([](const json& c) { return HasSource(c, "restore"); });

  struct Expected {
    std::string source;
    std::string action;
    std::string detail;  // its start
    std::string result;
    std::string after;  // the states verified after it; "" for not checked
  };
  const std::string uid = std::to_string(::getuid());
  const Expected expected[] = {
      {"mqtt", "relay 1 on", "relaypanel/bench/relay/1/set", "done", "8000"},
      {"web", "relay 2 on", "user relaypanel from 127.0.0.1", "done", "C000"},
      {"socket", "relay 6 on", "uid " + uid + " (relayctl, pid ", "done", "C400"},
      {"web", "relay 4 on", "user relaypanel from 127.0.0.1", "done", "D400"},
      {"interlock", "relay 4 off", "for relay 3 on (web: user relaypanel from 127.0.0.1)", "done", "E400"},
      {"web", "relay 3 on", "user relaypanel from 127.0.0.1", "done", "E400"},
      {"web", "relay 5 (Door) pulsed for 100 ms", "user relaypanel", "done", ""},
      {"pulse-end", "relay 5 (Door) off", "its pulse ended", "done", ""},
      {"web", "relay 9 on", "user relaypanel", "done", ""},
      {"max_on", "relay 9 off", "on for ", "done", ""},
      {"web", "all on", "user relaypanel", "refused", ""},
      {"restore", "restored to 1 2 3 6 on", "back after a silence", "done", "E400"},
  };
  // The pulse's end and the time limit may come in either order with the
  // commands around them: each row is looked for in order of its source's
  // own rows.
  std::vector<json> rows(changes.begin(), changes.end());
  ASSERT_EQ(rows.size(), std::size(expected)) << changes.dump(1) << serve.Log();
  std::size_t from = 0;
  for (const Expected& e : expected) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const json& row) {
      return row["source"] == e.source && row["action"] == e.action;
    });
    ASSERT_NE(found, rows.end()) << e.source << " " << e.action << "\n" << changes.dump(1);
    const json& row = *found;
    EXPECT_EQ(row["board"], "bench");
    EXPECT_EQ(row["detail"].get<std::string>().rfind(e.detail, 0), 0u) << row;
    EXPECT_EQ(row["result"], e.result) << row;
    if (!e.after.empty()) {
      EXPECT_EQ(row["after"], e.after) << row;
    }
    if (e.source != "pulse-end" && e.source != "max_on") {
      EXPECT_GE(found - rows.begin(), static_cast<std::ptrdiff_t>(from)) << "out of order: " << row;
      from = static_cast<std::size_t>(found - rows.begin());
    }
  }
  const json& refused = *std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["result"] == "refused"; });
  EXPECT_NE(refused["reason"].get<std::string>().find("relays 3 and 4"), std::string::npos) << refused;
  EXPECT_TRUE(refused["after"].is_null());
  const json& restore = rows.back();
  EXPECT_EQ(restore["before"], "0000") << "as the board answered when it came back";
  EXPECT_EQ(restore["switched_on"], json::parse("[1, 2, 3, 6]"));

  // Each relay's switch-ons: the restore switched 1, 2, 3 and 6 on again.
  const json totals = json::parse(serve.Get("/api/history?board=bench").body)["totals"];
  std::map<int, int> switchOns;
  for (const json& total : totals) switchOns[total["relay"].get<int>()] = total["switch_ons"].get<int>();
  EXPECT_EQ(switchOns, (std::map<int, int>{{1, 2}, {2, 2}, {3, 2}, {4, 1}, {5, 1}, {6, 2}, {9, 1}}));
}

TEST(ServeHistory, ARowAnsweredSurvivesASigkill) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  const std::string file = ports.Root() + "/history.db";
  Served serve(ports, file, {"--port", "COM1", "--name", "bench"});
  ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();
  ASSERT_EQ(serve.Post("/api/boards/bench/relays/7", R"({"state":"on"})").status, 200) << serve.Log();
  serve.Process().Signal(SIGKILL);
  serve.Process().WaitUntilExit();
  std::string error;
  const auto store = history::HistoryStore::Open(file, history::HistoryStore::Mode::Read, error);
  ASSERT_TRUE(store) << error;
  const auto rows = store->Find({}, error);
  ASSERT_TRUE(rows) << error;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().record.action, "relay 7 on");
  EXPECT_EQ(rows->front().record.result, history::Result::Done);
  EXPECT_EQ(store->Totals().All().at({"bench", 7}).switchOns, 1);
}

// Another program holding the file's write lock holds no command up: the
// commands sent side by side are all carried out and answered, and their
// rows are written once the lock is let go. The file is its owner's only.
TEST(ServeHistory, ALockedFileHoldsNoCommandUp) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  const std::string file = ports.Root() + "/history.db";
  Served serve(ports, file, {"--port", "COM1", "--name", "bench"});
  ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();
  ASSERT_EQ(serve.Post("/api/boards/bench/relays/1", R"({"state":"on"})").status, 200) << serve.Log();
  struct stat made{};
  ASSERT_EQ(::stat(file.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0600u);

  sqlite3* holder = nullptr;
  ASSERT_EQ(::sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(::sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << ::sqlite3_errmsg(holder);
  std::vector<std::future<int>> sent;
  for (int relay = 2; relay <= 6; ++relay) {
    sent.push_back(std::async(std::launch::async, [&serve, relay] {
      return serve.Post("/api/boards/bench/relays/" + std::to_string(relay), R"({"state":"on"})").status;
    }));
  }
  for (auto& status : sent) EXPECT_EQ(status.get(), 200) << serve.Log();
  std::string wire;
  for (int i = 0; i < 1000 && (wire = board.CommandsNow()).size() < 30u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wire.size(), 30u) << wire << serve.Log();
  ::sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  ::sqlite3_close(holder);
  const json changes = serve.ChangesOnce([](const json& rows) { return rows.size() >= 6; });
  std::vector<std::string> actions;
  for (const json& row : changes) actions.push_back(row["action"].get<std::string>() + " " + row["result"].get<std::string>());
  std::sort(actions.begin() + 1, actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"relay 1 on done", "relay 2 on done", "relay 3 on done", "relay 4 on done",
                                               "relay 5 on done", "relay 6 on done"}))
      << serve.Log();
}

TEST(ServeHistory, AFileItCannotUseIsSaidOnceAndServingGoesOn) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // the file
    std::string said;
  };
  const Case cases[] = {
      {"not a database", [](const std::string& file) { std::ofstream(file) << "some notes, not a history\n"; },
       "file is not a database"},
      // Another user's link in its place (to a file of root's, say).
      {"a link",
       [](const std::string& file) {
         std::ofstream(file + ".notes") << "some notes, not a history\n";
         std::filesystem::create_symlink(file + ".notes", file);
       },
       "it is a symbolic link"},
      // A folder where others could swap a link in after the check.
      {"a shared folder",
       [](const std::string& file) {
         std::filesystem::permissions(std::filesystem::path(file).parent_path(), std::filesystem::perms::all);
       },
       "other users may write in its folder"},
      {"read only",
       [](const std::string& file) {
         std::string error;
         history::HistoryStore::Open(file, history::HistoryStore::Mode::Write, error);
         std::filesystem::permissions(file, std::filesystem::perms::owner_read);
         std::filesystem::permissions(std::filesystem::path(file).parent_path(),
                                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       },
       "readonly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "read only" && ::geteuid() == 0) {
      std::cout << "read only: not as root, whom permissions do not stop (the unprivileged run has it)\n";
      continue;
    }
    relaytest::TempPortsDir ports;
    relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
    std::filesystem::create_directory(ports.Root() + "/state");
    const std::string file = ports.Root() + "/state/history.db";
    c.make(file);
    {
      Served serve(ports, file, {"--port", "COM1", "--name", "bench"});
      ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();
      for (const char* relay : {"2", "3", "4"}) {
        EXPECT_EQ(serve.Post(std::string("/api/boards/bench/relays/") + relay, R"({"state":"on"})").status, 200);
      }
      const std::string metrics = serve.Get("/metrics").body;
      EXPECT_NE(metrics.find("\nrelaypanel_history_ok 0\n"), std::string::npos) << metrics;
      EXPECT_NE(metrics.find("relaypanel_commands_total{board=\"bench\",source=\"web\",result=\"done\"} 3"),
                std::string::npos) << metrics;
      const relaytest::HttpResult read = serve.Get("/api/history");
      EXPECT_EQ(read.status, 503) << read.body;
      EXPECT_NE(read.body.find("cannot "), std::string::npos) << read.body;
      const std::string log = serve.Log();
      const auto first = log.find("relayctl serve: history: ");
      ASSERT_NE(first, std::string::npos) << log;
      EXPECT_EQ(log.find("relayctl serve: history: ", first + 1), std::string::npos) << "said once:\n" << log;
      EXPECT_NE(log.find(c.said, first), std::string::npos) << log;
      EXPECT_NE(log.find("serving goes on without a history", first), std::string::npos) << log;
    }
    std::filesystem::permissions(ports.Root() + "/state", std::filesystem::perms::owner_all);
    if (c.name == "not a database" || c.name == "a link") {
      EXPECT_EQ(relaytest::FileText(file), "some notes, not a history\n") << "a file that is not a history is left as it was";
    }
    if (c.name == "a shared folder") {
      EXPECT_FALSE(std::filesystem::exists(file)) << "nothing made there";
    }
  }
}

TEST(ServeHistory, RowsOlderThanHistoryDaysArePruned) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << "history_days = 2\n[board.bench]\nport = \"COM1\"\n";
  const std::string file = ports.Root() + "/history.db";
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::string error;
    const auto store = history::HistoryStore::Open(file, history::HistoryStore::Mode::Write, error);
    ASSERT_TRUE(store) << error;
    for (const int hoursAgo : {72, 49, 47, 1}) {
      history::SwitchRecord record;
      record.timeMs = now - hoursAgo * 3'600'000LL;
      record.board = "bench";
      record.action = std::to_string(hoursAgo) + " hours ago";
      record.relays = {1};
      record.switchedOn = {1};
      record.source = history::Source::Web;
      record.result = history::Result::Done;
      ASSERT_TRUE(store->Add(record, error)) << error;
    }
  }
  Served serve(ports, file);
  ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();
  const json changes = json::parse(serve.Get("/api/history").body)["changes"];
  ASSERT_EQ(changes.size(), 2u) << changes.dump(1);
  EXPECT_EQ(changes[0]["action"], "1 hours ago");
  EXPECT_EQ(changes[1]["action"], "47 hours ago");
  EXPECT_NE(serve.Log().find("history: 2 rows older than 2 days removed"), std::string::npos) << serve.Log();
  EXPECT_EQ(json::parse(serve.Get("/api/history").body)["totals"][0]["switch_ons"], 4) << "the totals stay";
}

TEST(ServeMetrics, TheScrapePassesPromtoolAndCountsFollowTheCommands) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << kConfig;
  Served serve(ports, ports.Root() + "/history.db");
  ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/1", R"({"state":"on"})").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/1", R"({"state":"off"})").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/1", R"({"state":"on"})").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/2", R"({"state":"on"})").status, 200);
  EXPECT_EQ(serve.Post("/api/boards/bench/all", R"({"state":"on"})").status, 409);
  EXPECT_EQ(Http(serve.Port(), "GET", "/metrics").status, 401) << "the login holds for the metrics too";
  const relaytest::HttpResult scrape = serve.Get("/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape.headers;
  const std::string file = ports.Root() + "/scrape.txt";
  std::ofstream(file) << scrape.body;
  const relaytest::Finished checked = relaytest::RunToEnd({"/bin/sh", "-c", "promtool check metrics < " + file},
                                                          {}, ports.Root(), 30s);
  if (checked.exitCode == 127) GTEST_SKIP() << "no promtool here (Debian's prometheus package)";
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << scrape.body;
  EXPECT_EQ(checked.out + checked.err, "") << "no lint warning";

  const std::string expected[] = {
      "relaypanel_build_info{version=\"" RELAYPANEL_VERSION "\"} 1",
      "relaypanel_board_up{board=\"bench\"} 1",
      "relaypanel_commands_waiting{board=\"bench\"} 0",
      "relaypanel_relay_on{board=\"bench\",relay=\"1\"} 1",
      "relaypanel_relay_on{board=\"bench\",relay=\"3\"} 0",
      "relaypanel_relay_switch_ons_total{board=\"bench\",relay=\"1\"} 2",
      "relaypanel_relay_switch_ons_total{board=\"bench\",relay=\"2\"} 1",
      "relaypanel_relay_switch_ons_total{board=\"bench\",relay=\"16\"} 0",
      "relaypanel_commands_total{board=\"bench\",source=\"web\",result=\"done\"} 4",
      "relaypanel_commands_total{board=\"bench\",source=\"web\",result=\"refused\"} 1",
      "relaypanel_command_duration_seconds_bucket{le=\"+Inf\"} 5",
      "relaypanel_command_duration_seconds_count 5",
      "relaypanel_history_ok 1",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(("\n" + scrape.body).find("\n" + line + "\n"), std::string::npos) << line << "\n" << scrape.body;
  }
  EXPECT_EQ(scrape.body.find("relaypanel_mqtt_connected"), std::string::npos) << "no broker, no such metric";
}

}  // namespace
