// relayctl serve switching by the clock and by its failsafe, against a
// simulated board: a window's on and off at their second under a fake clock
// (libfaketime) across the spring change, the catch-up at start, the next
// switches in the API, SIGHUP reading the schedules again (and refusing a
// broken file), and failsafes on a stopped broker and on missing heartbeats.
#include "built_path.h"
#include "child_process.h"
#include "http_client.h"
#include "mqtt_support.h"
#include "sim_board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// relayctl serve on the test's ports, with --http (no login) and no
// history file but the one given; `environment` added to the usual.
class Served {
 public:
  Served(const relaytest::TempPortsDir& ports, std::vector<std::string> extra,
         std::vector<std::pair<std::string, std::string>> environment = {})
      : port_(relaytest::FreeLocalPort()), log_(ports.Root() + "/serve.log") {
    std::vector<std::string> args{RELAYCTL, "serve", "--http", "127.0.0.1:" + std::to_string(port_), "--http-no-login",
                                  "--socket", "none", "--poll", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = relaytest::StartListening(args, ports, log_, port_, std::move(environment));
  }
  std::string Log() const { return relaytest::FileText(log_); }
  relaytest::ChildProcess& Process() { return *process_; }
  json Board() const {
    const relaytest::HttpResult got = relaytest::Http(port_, "GET", "/api/boards/bench", "", {});
    return got.status == 200 ? json::parse(got.body) : json();
  }
  int Post(const std::string& path, const std::string& body = "{}") const {
    return relaytest::PostJson(port_, path, body, {}).status;
  }
  // Waits up to `patience` for `text` in the log.
  bool LogSays(const std::string& text, std::chrono::milliseconds patience = 20s) const {
    for (auto waited = 0ms; waited < patience; waited += 50ms) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Log().find(text) != std::string::npos;
  }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<relaytest::ChildProcess> process_;
};

void WriteConfig(const relaytest::TempPortsDir& ports, const std::string& text) {
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << text;
}

// The history's rows of `source`, oldest first.
json RowsOf(const relaytest::TempPortsDir& ports, const std::string& historyFile, const std::string& source) {
  const relaytest::Finished read = relaytest::RunToEnd(
      {RELAYCTL, "history", "--history", historyFile, "--json", "--limit", "1000"}, {}, ports.Root(), 20s);
  json rows = json::array();
  if (read.exitCode != 0) return rows;
  const json answer = json::parse(read.out);
  for (const json& row : answer["changes"]) {
    if (row["source"] == source) rows.insert(rows.begin(), row);
  }
  return rows;
}

// 2026-03-29 in Berlin: at 01:00 UTC the clocks go from 02:00 CET to 03:00
// CEST. The fake clock starts three seconds before.
TEST(ScheduleServe, AWindowAtItsSecondsUnderAFakeClockAcrossTheSpringChange) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "libfaketime is preloaded, which AddressSanitizer's runtime does not allow";
#endif
  ASSERT_TRUE(std::filesystem::exists(LIBFAKETIME)) << LIBFAKETIME;
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {});
  WriteConfig(ports, R"([location]
timezone = "Europe/Berlin"
[board.bench]
port = "COM1"
[[board.bench.schedule]]
relays = [1, 2]
on = "02:30"
off = "03:01"
[[board.bench.schedule]]
relays = [3]
on = "01:00"
off = "05:00"
)");
  const std::string history = ports.Root() + "/history.db";
  Served serve(ports, {"--history", history},
               {{"LD_PRELOAD", LIBFAKETIME}, {"FAKETIME", "@2026-03-29 00:59:57"}});
  // At 01:59:57 CET relay 3 is in its window: caught up at start; 02:30
  // does not exist today, so entry 1 opens at the change.
  ASSERT_EQ(board.Received("ask//03+//ask//"), "ask//03+//ask//") << serve.Log();
  json relays = serve.Board()["relays"];
  ASSERT_TRUE(relays.is_array()) << serve.Log();
  EXPECT_EQ(relays[0]["next"], json::parse(R"({"at": "2026-03-29T03:00:00+02:00", "action": "on", "entry": 1})"));
  EXPECT_EQ(relays[2]["next"], json::parse(R"({"at": "2026-03-29T05:00:00+02:00", "action": "off", "entry": 2})"));
  EXPECT_FALSE(relays[3].contains("next"));  // no schedule
  ASSERT_EQ(board.Received("ask//03+//ask//01+//02+//ask//"), "ask//03+//ask//01+//02+//ask//") << serve.Log();
  // What comes next is worked out once the commands are sent: it shows a
  // moment later.
  json next;
  for (int i = 0; i < 100 && next != "2026-03-29T03:01:00+02:00"; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    next = serve.Board()["relays"][0]["next"]["at"];
  }
  EXPECT_EQ(next, "2026-03-29T03:01:00+02:00");
  // The off at 03:01 CEST, a minute later.
  const std::string all = "ask//03+//ask//01+//02+//ask//01-//02-//ask//";
  for (int i = 0; i < 9 && board.ReceivedNow(all) != all; ++i) board.Received(all);
  ASSERT_EQ(board.ReceivedNow(all), all) << serve.Log();
  // The history's row of the off is written after the board's answer to
  // its verifying query: it is waited for as the bytes were.
  json rows = RowsOf(ports, history, "schedule");
  for (auto until = std::chrono::steady_clock::now() + 15s; rows.size() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    rows = RowsOf(ports, history, "schedule");
  }
  ASSERT_EQ(rows.size(), 3U) << rows.dump();
  // Each at its second on the fake clock (and no sooner), with a generous
  // bound for the way to the board.
  struct Expected {
    const char* action;
    const char* detail;
    const char* from;  // UTC, ISO: the row's time is from here
    const char* before;  // and before here
  };
  const Expected expected[] = {
      {"schedule catch-up: relay 3 on", "catch-up: the service starts", "2026-03-29T00:59:57", "2026-03-29T01:00:00"},
      {"schedule entry 1: relays 1, 2 on", "entry 1", "2026-03-29T01:00:00", "2026-03-29T01:00:05"},
      {"schedule entry 1: relays 1, 2 off", "entry 1", "2026-03-29T01:01:00", "2026-03-29T01:01:05"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["action"], expected[i].action);
    EXPECT_EQ(rows[i]["detail"], expected[i].detail);
    EXPECT_EQ(rows[i]["result"], "done");
    const std::string at = rows[i]["time"];
    EXPECT_GE(at, expected[i].from) << expected[i].action;
    EXPECT_LT(at, expected[i].before) << expected[i].action;
  }
}

// relayctl schedule from the file alone, its clock set to Thursday
// 2026-12-17 12:00 in Oslo (CET): windows with their random range, days of
// the week, a sunrise the polar night skips, and the JSON.
TEST(RelayctlSchedule, TheComingEventsFromTheFileAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "libfaketime is preloaded, which AddressSanitizer's runtime does not allow";
#endif
  relaytest::TempPortsDir ports;
  WriteConfig(ports, R"([location]
latitude = 69.65
longitude = 18.96
timezone = "Europe/Oslo"
[board.bench]
port = "COM1"
[board.bench.relay.1]
name = "Porch"
[[board.bench.schedule]]
relays = ["Porch", 3]
on = "22:00"
off = "06:00"
days = "thu,fri"
random = "5m"
[[board.bench.schedule]]
relays = [5]
on = "sunrise"
days = "fri"
[board.garage]
port = "COM2"
[[board.garage.schedule]]
relays = [2]
off = "13:30"
)");
  const std::vector<std::pair<std::string, std::string>> environment{
      {"XDG_CONFIG_HOME", ports.Root()}, {"LD_PRELOAD", LIBFAKETIME}, {"FAKETIME", "@2026-12-17 11:00:00"}};
  const auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), RELAYCTL);
    return relaytest::RunToEnd(arguments, environment, ports.Root(), 20s);
  };
  const relaytest::Finished listed = run({"schedule", "--days", "2"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  const std::string window = "  (entry 1: on 22:00, off 06:00, thu,fri, random 5m)\n";
  EXPECT_EQ(listed.out,
            "2026-12-18 Fri  bench  entry 2: no sunrise on 2026-12-18 (the sun stays down): skipped\n"
            "2026-12-17 Thu 21:55-22:05 CET  bench  on   1 (Porch), 3" + window +
            "2026-12-18 Fri 05:55-06:05 CET  bench  off  1 (Porch), 3" + window +
            "2026-12-18 Fri 21:55-22:05 CET  bench  on   1 (Porch), 3" + window +
            "2026-12-19 Sat 05:55-06:05 CET  bench  off  1 (Porch), 3" + window +
            "2026-12-17 Thu 13:30 CET        garage  off  2  (entry 1: off 13:30)\n"
            "2026-12-18 Fri 13:30 CET        garage  off  2  (entry 1: off 13:30)\n");
  const relaytest::Finished garage = run({"schedule", "--board", "garage", "--days", "1", "--json"});
  EXPECT_EQ(garage.exitCode, 0) << garage.err;
  EXPECT_EQ(json::parse(garage.out), json::parse(R"([{"board": "garage", "at": "2026-12-17T13:30:00+01:00",
      "earliest": "2026-12-17T13:30:00+01:00", "latest": "2026-12-17T13:30:00+01:00", "action": "off",
      "relays": [2], "entry": 1}])"));
  struct Wrong {
    std::vector<std::string> arguments;
    const char* error;
  };
  const Wrong wrong[] = {
      {{"schedule", "--days", "0"}, "relayctl: --days takes a number of days, 1 to 366\n"},
      {{"schedule", "--days", "1y"}, "relayctl: --days takes a number of days, 1 to 366\n"},
      {{"schedule", "--board", "attic"}, "relayctl: no board attic in "},
      {{"status", "--days", "2"}, "relayctl: --days is for relayctl schedule"},
  };
  for (const Wrong& w : wrong) {
    const relaytest::Finished refused = run(w.arguments);
    EXPECT_EQ(refused.exitCode, 2) << w.error;
    EXPECT_EQ(refused.err.substr(0, std::string(w.error).size()), w.error);
    EXPECT_EQ(refused.out, "");
  }
}

TEST(ScheduleServe, SighupReadsTheSchedulesAgainAndRefusesABrokenFile) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {});
  const std::string base = "[location]\ntimezone = \"America/New_York\"\n[board.bench]\nport = \"COM1\"\nrestore = \"leave\"\n";
  WriteConfig(ports, base + "[[board.bench.schedule]]\nrelays = [4]\non = \"23:59\"\n");
  Served serve(ports, {"--history", "none"});
  ASSERT_EQ(board.Received("ask//"), "ask//") << serve.Log();
  json relays = serve.Board()["relays"];
  ASSERT_TRUE(relays.is_array()) << serve.Log();
  EXPECT_EQ(relays[3]["next"]["action"], "on");
  EXPECT_TRUE(relays[3]["next"]["at"].get<std::string>().ends_with("T23:59:00-05:00"));
  EXPECT_FALSE(relays[4].contains("next"));
  // restore = "leave": no catch-up at start.
  EXPECT_EQ(serve.Log().find("as their schedule says"), std::string::npos) << serve.Log();

  WriteConfig(ports, base + "[[board.bench.schedule]]\nrelays = [5]\noff = \"12:00\"\ndays = \"sun\"\n");
  serve.Process().Signal(SIGHUP);
  ASSERT_TRUE(serve.LogSays("SIGHUP: schedules read again from " + ports.Root() + "/relaypanel/boards.toml (entries: bench 1)"))
      << serve.Log();
  // The board's view takes the new plan a moment after the line is written.
  for (int i = 0; i < 400 && serve.Board()["relays"][4]["next"]["action"] != "off"; ++i) std::this_thread::sleep_for(50ms);
  relays = serve.Board()["relays"];
  EXPECT_FALSE(relays[3].contains("next")) << relays.dump();
  EXPECT_EQ(relays[4]["next"]["action"], "off");

  WriteConfig(ports, base + "[[board.bench.schedule]]\nrelays = [5]\noff = \"25:00\"\n");
  serve.Process().Signal(SIGHUP);
  ASSERT_TRUE(serve.LogSays("boards.toml:8: board.bench.schedule.off: a time such as 06:30")) << serve.Log();
  EXPECT_TRUE(serve.LogSays("refused; the schedules in use are kept")) << serve.Log();
  EXPECT_EQ(serve.Board()["relays"][4]["next"]["action"], "off");
  EXPECT_FALSE(serve.Process().WaitForExit(200ms)) << "SIGHUP ended it";
}

TEST(ScheduleServe, NextSwitchesAndTheFailsafeOnMqttAndInHomeAssistant) {
  relaytest::MqttBroker broker;
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {});
  WriteConfig(ports, "[location]\ntimezone = \"Asia/Tokyo\"\n[board.bench]\nport = \"COM1\"\nid = \"rig\"\n"
                     "[board.bench.relay.2]\nname = \"Porch\"\n[[board.bench.schedule]]\nrelays = [\"Porch\"]\n"
                     "on = \"23:59\"\n[board.bench.failsafe]\nafter = \"1h\"\nwhen = \"heartbeat\"\n");
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/#", "homeassistant/#"});
  Served serve(ports, {"--history", "none", "--mqtt", broker.Url(), "--discovery", "homeassistant"});
  const json next = json::parse(probe.Await("relaypanel/bench/relay/2/next").value_or("{}"));
  EXPECT_EQ(next["action"], "on");
  EXPECT_EQ(next["entry"], 1);
  EXPECT_TRUE(next["at"].get<std::string>().ends_with("T23:59:00+09:00")) << next;
  EXPECT_FALSE(probe.Last("relaypanel/bench/relay/3/next"));  // no schedule
  EXPECT_EQ(probe.Await("relaypanel/bench/failsafe"), "armed");
  const json config = json::parse(probe.Await("homeassistant/device/relaypanel_rig/config").value_or("{}"));
  const json& components = config["components"];
  EXPECT_EQ(components["relay2_next"], json::parse(R"({
    "platform": "sensor", "unique_id": "relaypanel_rig_relay2_next", "name": "Porch next switch",
    "state_topic": "relaypanel/bench/relay/2/next", "value_template": "{{ value_json.at }}",
    "json_attributes_topic": "relaypanel/bench/relay/2/next", "device_class": "timestamp"})"));
  EXPECT_FALSE(components.contains("relay3_next"));
  EXPECT_EQ(components["failsafe"], json::parse(R"({
    "platform": "sensor", "unique_id": "relaypanel_rig_failsafe", "name": "Failsafe",
    "state_topic": "relaypanel/bench/failsafe", "device_class": "enum", "options": ["armed", "tripped"],
    "entity_category": "diagnostic"})"));
  EXPECT_EQ(components["restore"]["options"], json::parse(R"(["leave", "last", "off", "schedule"])"));
  EXPECT_EQ(probe.Await("relaypanel/bench/restore"), "schedule");
}

TEST(Failsafe, ABrokerStoppedForItsTimeSwitchesTheBoardOffAndNotBefore) {
  relaytest::MqttBroker broker(relaytest::MqttBroker::Listeners::Plain, true);
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8101"});
  WriteConfig(ports, "[board.bench]\nport = \"COM1\"\n[board.bench.relay.8]\nname = \"Pump\"\n"
                     "[board.bench.failsafe]\nafter = \"3s\"\nwhen = \"broker\"\nstate = [\"Pump\", 16]\n");
  Served serve(ports, {"--history", "none", "--mqtt", broker.Url()});
  ASSERT_TRUE(serve.LogSays("bench: connected to the broker")) << serve.Log();
  EXPECT_EQ(serve.Board()["failsafe"], "armed");
  ASSERT_EQ(board.Received("ask//"), "ask//");
  // The loss can be seen as soon as the broker begins to stop, before Stop
  // returns: counted from there.
  const auto stopping = std::chrono::steady_clock::now();
  broker.Stop();
  ASSERT_TRUE(serve.LogSays("bench: failsafe tripped: the broker lost for 3s; switching relays 8, 16 off", 20s))
      << serve.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - stopping, 3s);
  const std::string received = board.Received("08-//16-//ask//");
  EXPECT_NE(received.find("08-//16-//ask//"), std::string::npos) << received;
  EXPECT_EQ(received.find("01-//"), std::string::npos) << received;  // only the listed relays
  EXPECT_EQ(serve.Board()["failsafe"], "tripped");
  // The broker back: the retained state says so, and nothing is switched back.
  broker.Start();
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/bench/failsafe"});
  EXPECT_TRUE(probe.WaitFor("relaypanel/bench/failsafe", "tripped")) << serve.Log();
  ASSERT_TRUE(serve.LogSays("bench: failsafe: contact is back (the broker): it watches again; nothing switched back"))
      << serve.Log();
  EXPECT_EQ(board.ReceivedNow().find("08+"), std::string::npos);
  // A command from a client: someone is in control again.
  EXPECT_EQ(serve.Post("/api/boards/bench/relays/2", R"({"state": "on"})"), 200);
  EXPECT_TRUE(probe.WaitFor("relaypanel/bench/failsafe", "armed")) << serve.Log();
}

TEST(Failsafe, HeartbeatsKeepItArmedAndTheirEndTripsIt) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8101"});
  WriteConfig(ports, "[board.bench]\nport = \"COM1\"\n"
                     "[board.bench.failsafe]\nafter = \"2s\"\nwhen = \"heartbeat\"\n");
  Served serve(ports, {"--history", "none"});
  ASSERT_EQ(board.Received("ask//"), "ask//");
  // Heartbeats every 200 ms for 4 s: twice the failsafe's time, nothing switched.
  // The failsafe's time runs from the last one, which the service has at
  // the earliest when it is sent.
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(200ms);
    last = std::chrono::steady_clock::now();
    ASSERT_EQ(serve.Post("/api/boards/bench/heartbeat"), 200);
  }
  EXPECT_EQ(board.ReceivedNow().find("off//"), std::string::npos) << serve.Log();
  EXPECT_EQ(serve.Board()["failsafe"], "armed");
  ASSERT_TRUE(serve.LogSays("bench: failsafe tripped: no heartbeat for 2s; switching all off")) << serve.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - last, 2s);
  EXPECT_NE(board.Received("off//").find("off//"), std::string::npos) << serve.Log();
  EXPECT_EQ(serve.Board()["failsafe"], "tripped");
  // A heartbeat again: it watches again, and switches nothing back.
  ASSERT_EQ(serve.Post("/api/boards/bench/heartbeat"), 200);
  EXPECT_TRUE(serve.LogSays("bench: failsafe: contact is back (a heartbeat)")) << serve.Log();
  EXPECT_EQ(board.ReceivedNow().find("on//"), std::string::npos);
}

TEST(Failsafe, WaitingForABrokerWithoutOneIsRefusedAtStart) {
  relaytest::TempPortsDir ports;
  WriteConfig(ports, "[board.bench]\nport = \"COM1\"\n[board.bench.failsafe]\nafter = \"5m\"\nwhen = \"broker\"\n");
  const relaytest::Finished run = relaytest::RunToEnd({RELAYCTL, "serve", "--socket", ports.Root() + "/serve.sock", "--history", "none"},
                                                      {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}},
                                                      ports.Root(), 20s);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find(ports.Root() + "/relaypanel/boards.toml:5: board.bench.failsafe.when: \"broker\" needs --mqtt"),
            std::string::npos)
      << run.err;
}

}  // namespace
