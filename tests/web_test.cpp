// relayctl serve --http against simulated boards on pseudo-terminals: each
// route and each error, the event stream (changes made through the API and
// through MQTT), and who may do what.
#include "built_path.h"
#include "child_process.h"
#include "http_client.h"
#include "mqtt_support.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relaytest::Http;
using relaytest::PostJson;

// relayctl serve with --http on a free port of 127.0.0.1, its messages in a
// file; ready once it accepts connections.
class WebBridge {
 public:
  WebBridge(const relaytest::TempPortsDir& ports, std::vector<std::string> args)
      : port_(relaytest::FreeLocalPort()), log_(ports.Root() + "/web-bridge.log") {
    // Without a login only where a test gives none.
    if (std::find(args.begin(), args.end(), "--http-password-file") == args.end() &&
        std::find(args.begin(), args.end(), "--http-users") == args.end()) {
      args.push_back("--http-no-login");
    }
    args.insert(args.begin(), {RELAYCTL, "serve", "--http", "127.0.0.1:" + std::to_string(port_), "--poll", "0"});
    process_ = relaytest::StartListening(args, ports, log_, port_);
  }
  int Port() const { return port_; }
  std::string Log() const { return relaytest::FileText(log_); }
  std::optional<int> WaitForExit() { return process_->WaitForExit(30s); }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<relaytest::ChildProcess> process_;
};

const char* const kConfig =
    "[board.bench]\nport = \"COM1\"\n"
    "[board.bench.relay.5]\nname = \"Door\"\npulse = \"100ms\"\n"
    "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"50ms\"\n"
    "[[board.bench.interlock]]\nrelays = [7, 8]\ndead_time = \"3s\"\n"
    "[board.gone]\nport = \"COM2\"\n";

// The relays that are on in a board's JSON, "3 5"; "?" for one not known.
std::string OnRelays(const json& board) {
  std::string on;
  for (const json& relay : board["relays"]) {
    if (relay["on"].is_null()) return "?";
    if (relay["on"].get<bool>()) on += (on.empty() ? "" : " ") + std::to_string(relay["relay"].get<int>());
  }
  return on.empty() ? "none" : on;
}

// --log-level: lines below it are not written. Where it listens and holding
// a board are notices, a request the rules refuse a warning, a change and
// who asked for it (an address, without a login) information.
TEST(WebLog, LinesBelowTheLevelAskedForAreNotWritten) {
  struct Case {
    std::string level;
    bool notices;
    bool changes;
  };
  for (const Case& c : {Case{"warning", false, false}, Case{"notice", true, false}, Case{"info", true, true}}) {
    relaytest::TempPortsDir ports;
    relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
    std::ofstream(ports.Root() + "/relaypanel/boards.toml")
        << "[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [3, 4]\n";
    WebBridge bridge(ports, {"--log-level", c.level});
    ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();
    EXPECT_EQ(PostJson(bridge.Port(), "/api/boards/bench/all", R"({"state":"on"})").status, 409) << c.level;
    EXPECT_EQ(board.ReceivedNow("ask//"), "ask//") << "a refusal sends nothing";
    EXPECT_EQ(PostJson(bridge.Port(), "/api/boards/bench/relays/2", R"({"state":"on"})").status, 200) << c.level;
    const std::string log = bridge.Log();
    EXPECT_NE(log.find("relayctl serve: bench: dropped all on (web command): all on is refused"), std::string::npos)
        << c.level << ": " << log;
    EXPECT_EQ(log.find("relayctl serve: bench: holding COM1") != std::string::npos, c.notices) << c.level << ": " << log;
    const std::string url = "relayctl serve: the web page and the API at http://127.0.0.1:" +
                            std::to_string(bridge.Port()) + "/\n";
    EXPECT_EQ(log.find(url) != std::string::npos, c.notices) << c.level << ": " << log;
    EXPECT_EQ(log.find("relayctl serve: bench: relay 2 on, from 127.0.0.1") != std::string::npos, c.changes)
        << c.level << ": " << log;
  }
}

TEST(WebApi, EveryRouteAndEveryError) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "1001"});  // relays 4 and 16 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << kConfig;
  WebBridge bridge(ports, {});
  const int port = bridge.Port();
  ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();

  const relaytest::HttpResult all = Http(port, "GET", "/api/boards");
  ASSERT_EQ(all.status, 200) << bridge.Log();
  const json boards = json::parse(all.body);
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0]["name"], "bench");
  EXPECT_EQ(boards[0]["port"], "COM1");
  EXPECT_EQ(boards[0]["device"], board.Device());
  EXPECT_EQ(boards[0]["available"], true);
  EXPECT_EQ(boards[0]["relays"][4], json::parse(R"({"relay":5,"name":"Door","on":false,"pulse":true})"));
  EXPECT_EQ(boards[0]["relays"][15], json::parse(R"({"relay":16,"name":"Relay 16","on":true,"pulse":false})"));
  EXPECT_EQ(OnRelays(boards[0]), "4 16");
  EXPECT_EQ(boards[1]["name"], "gone");
  EXPECT_EQ(boards[1]["available"], false);
  EXPECT_EQ(OnRelays(boards[1]), "?") << "states not known are not shown as off";

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string wire;    // what the board receives for it
    std::string onNow;   // the relays on in the answer, or the error's start
  };
  const Case cases[] = {
      {"GET", "/api/boards/bench", "", 200, "", "4 16"},
      {"POST", "/api/boards/bench/relays/3", R"({"state":"on"})", 200, "04-//03+//ask//", "3 16"},
      {"POST", "/api/boards/bench/relays/16", R"({"state":"toggle"})", 200, "16-//ask//", "3"},
      {"POST", "/api/boards/bench/all", R"({"state":"off"})", 200, "off//ask//", "none"},
      {"POST", "/api/boards/bench/all", R"({"state":"on"})", 409, "", "all on is refused: relays 3 and 4"},
      {"POST", "/api/boards/bench/relays/6/pulse", "{}", 400, "", "relay 6 has no configured pulse"},
      {"POST", "/api/boards/bench/relays/3", R"({"state":"up"})", 400, "", "state:"},
      {"POST", "/api/boards/bench/relays/3", "on", 400, "", "the body is not a JSON object"},
      {"POST", "/api/boards/bench/relays/3/pulse", R"({"duration":"soon"})", 400, "", "duration:"},
      {"POST", "/api/boards/bench/all", R"({"state":"toggle"})", 400, "", "state:"},
      {"POST", "/api/boards/bench/relays/17", R"({"state":"on"})", 404, "", "no relay 17 on bench"},
      {"POST", "/api/boards/bench/relays/pump", R"({"state":"on"})", 404, "", "no relay pump on bench"},
      {"GET", "/api/boards/nope", "", 404, "", "no board nope"},
      {"GET", "/api/nothing", "", 404, "", "no such page"},
      {"GET", "/api/boards/bench/relays/3", "", 405, "", "POST only"},
      {"DELETE", "/api/boards", "", 405, "", "GET only"},
      {"POST", "/api/boards/gone/relays/1", R"({"state":"on"})", 503, "", "COM2"},
      {"POST", "/api/boards/bench/relays/7", R"({"state":"on"})", 200, "07+//ask//", "7"},
      // Several relays in one request: one run of commands (offs first), one
      // query.
      {"POST", "/api/boards/bench/relays", R"({"on":[1,"door"],"off":[7]})", 200, "07-//01+//05+//ask//", "1 5"},
      {"POST", "/api/boards/bench/relays", R"({"toggle":[1,2]})", 200, "01-//02+//ask//", "2 5"},
      {"POST", "/api/boards/bench/relays", R"({"state":"0005"})", 200, "off//14+//16+//ask//", "14 16"},
      {"POST", "/api/boards/bench/relays", R"({"on":[3,4]})", 409, "", "relays 3 and 4"},
      {"POST", "/api/boards/bench/relays", R"({"on":[1],"off":[1]})", 400, "", "relay 1 is asked for twice"},
      {"POST", "/api/boards/bench/relays", R"({"state":"8101","on":[1]})", 400, "", "\"state\" goes alone"},
      {"POST", "/api/boards/bench/relays", R"({"state":"81"})", 400, "", "state:"},
      {"POST", "/api/boards/bench/relays", R"({"on":[17]})", 404, "", "no relay 17 on bench"},
      {"POST", "/api/boards/bench/relays", R"({"off":[4294967297]})", 404, "", "no relay 4294967297 on bench"},
      {"POST", "/api/boards/bench/relays", R"({"up":[1]})", 400, "", "unknown key"},
      {"POST", "/api/boards/bench/relays", "{}", 400, "", "nothing to switch"},
      {"POST", "/api/boards/bench/relays", R"({"state":"0000"})", 200, "off//ask//", "none"},
      {"POST", "/api/boards/bench/relays/7", R"({"state":"on"})", 200, "07+//ask//", "7"},
  };
  std::string wire = "ask//";
  const auto run = [&](const Case& c) {
    const relaytest::HttpResult got = c.method == "POST" ? PostJson(port, c.path, c.body) : Http(port, c.method, c.path);
    const std::string what = c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(got.status, c.status) << what << ": " << got.body;
    if (c.status == 200) {
      EXPECT_EQ(OnRelays(json::parse(got.body)), c.onNow) << what;
    } else {
      EXPECT_EQ(json::parse(got.body)["error"].get<std::string>().rfind(c.onNow, 0), 0u) << what << ": " << got.body;
    }
    wire += c.wire;
    EXPECT_EQ(board.Received(wire), wire) << what;
  };
  for (const Case& c : cases) run(c);
  // Pulses, by name and by number, with the configured length or one of
  // their own: answered once on; off when the length is over.
  run({"POST", "/api/boards/bench/relays/DOOR/pulse", "{}", 200, "05+//ask//05-//ask//", "5 7"});
  run({"POST", "/api/boards/bench/relays/2/pulse", R"({"duration":"50ms"})", 200, "02+//ask//02-//ask//", "2 7"});
  // The interlock's dead time of 3 s: taken by the board within the 2 s, so
  // waited for and answered verified (a 504 would say "not done").
  run({"POST", "/api/boards/bench/relays/8", R"({"state":"on"})", 200, "07-//08+//ask//", "8"});

  const relaytest::HttpResult openapi = Http(port, "GET", "/api/openapi.json");
  EXPECT_EQ(openapi.status, 200);
  EXPECT_EQ(json::parse(openapi.body)["openapi"].get<std::string>().substr(0, 2), "3.");
  const relaytest::HttpResult page = Http(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.headers;
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.headers;
  EXPECT_NE(page.body.find("<title>Relay boards</title>"), std::string::npos);

  // HTTP's own rules: HEAD is GET without the body; a 405 says what the path
  // takes; a JSON body's media type in any letter case, with parameters, and
  // no other type.
  struct Exchange {
    std::string method;
    std::string path;
    std::string contentType;
    int status;
    std::string header;  // a header the answer has
    std::string wire;
  };
  const Exchange exchanges[] = {
      {"HEAD", "/api/boards", "", 200, "Content-Type: application/json", ""},
      {"DELETE", "/api/boards", "", 405, "Allow: GET, HEAD", ""},
      {"GET", "/api/boards/bench/relays/3", "", 405, "Allow: POST", ""},
      {"PUT", "/api/boards/nope/all", "", 405, "Allow: POST", ""},
      {"POST", "/api/boards/bench/relays/8", "Content-Type: Application/JSON; charset=utf-8", 200, "", "08-//ask//"},
      {"POST", "/api/boards/bench/relays/8", "Content-Type: application/jsonx", 415, "", ""},
      {"POST", "/api/boards/bench/relays/8", "Content-Type: text/plain; x=application/json", 415, "", ""},
  };
  for (const Exchange& e : exchanges) {
    const std::vector<std::string> headers =
        e.contentType.empty() ? std::vector<std::string>{} : std::vector<std::string>{e.contentType};
    const relaytest::HttpResult got =
        Http(port, e.method, e.path, e.method == "POST" ? R"({"state":"off"})" : "", headers);
    const std::string what = e.method + " " + e.path + " " + e.contentType;
    EXPECT_EQ(got.status, e.status) << what << ": " << got.body;
    if (!e.header.empty()) {
      EXPECT_NE(got.headers.find(e.header + "\r\n"), std::string::npos) << what << ": " << got.headers;
    }
    if (e.method == "HEAD") {
      EXPECT_EQ(got.body, "") << what;
    }
    wire += e.wire;
    EXPECT_EQ(board.Received(wire), wire) << what;
  }
  EXPECT_EQ(board.ReceivedNow(wire), wire) << "nothing refused reached the board";
}

// Scenes and groups: in the board's JSON, each a route of its own, planned
// as one request under the interlock, and a group on only when all its
// relays are.
TEST(WebApi, ScenesAndGroups) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "1001"});  // relays 4 and 16 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Door\"\n"
         "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"50ms\"\n"
         "[board.bench.scene.\"Movie night\"]\non = [3, \"Door\"]\noff = [16]\n"
         "[board.bench.scene.dark]\noff = [1, 2, 3, 5]\n"
         "[board.bench.group.lights]\nrelays = [1, 2]\n";
  WebBridge bridge(ports, {"--history", ports.Root() + "/history.db"});
  const int port = bridge.Port();
  ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();
  const json bench = json::parse(Http(port, "GET", "/api/boards/bench").body);
  EXPECT_EQ(bench["scenes"], json::parse(R"([{"name":"Movie night","on":[3,5],"off":[16]},
                                             {"name":"dark","on":[],"off":[1,2,3,5]}])"));
  EXPECT_EQ(bench["groups"], json::parse(R"([{"name":"lights","relays":[1,2],"on":false}])"));
  EXPECT_EQ(bench["interlocks"], json::parse(R"([{"relays":[3,4],"dead_time_ms":50}])"));

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string wire;    // what the board receives for it
    std::string onNow;   // the relays on in the answer, or the error's start
    std::string group;   // "lights" in the answer: "true", "false"; "" where not looked at
  };
  const Case cases[] = {
      {"/api/boards/bench/scenes/movie%20NIGHT", "", 200, "off//03+//05+//ask//", "3 5", "false"},
      {"/api/boards/bench/groups/Lights", R"({"state":"on"})", 200, "01+//02+//ask//", "1 2 3 5", "true"},
      {"/api/boards/bench/relays/2", R"({"state":"off"})", 200, "02-//ask//", "1 3 5", "false"},
      {"/api/boards/bench/groups/lights", R"({"state":"toggle"})", 400, "", "state: \"on\" or \"off\"", ""},
      {"/api/boards/bench/groups/lights", "", 400, "", "the body is not a JSON object", ""},
      {"/api/boards/bench/scenes/nope", "{}", 404, "", "no scene nope on bench", ""},
      {"/api/boards/bench/groups/nope", R"({"state":"on"})", 404, "", "no group nope on bench", ""},
      {"/api/boards/bench/scenes/dark", "{}", 200, "off//ask//", "none", "false"},
  };
  std::string wire = "ask//";
  for (const Case& c : cases) {
    const relaytest::HttpResult got = PostJson(port, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << ": " << got.body;
    const json answer = json::parse(got.body);
    if (c.status == 200) {
      EXPECT_EQ(OnRelays(answer), c.onNow) << c.path;
      EXPECT_EQ(answer["groups"][0]["on"].dump(), c.group) << c.path;
    } else {
      EXPECT_EQ(answer["error"].get<std::string>().rfind(c.onNow, 0), 0u) << c.path << ": " << got.body;
    }
    wire += c.wire;
    EXPECT_EQ(board.Received(wire), wire) << c.path;
  }
  EXPECT_EQ(Http(port, "GET", "/api/boards/bench/scenes/dark").status, 405);
  // The history says what each was asked as.
  const json history = json::parse(Http(port, "GET", "/api/history?limit=1000").body);
  std::vector<std::string> actions;
  for (const json& row : history["changes"]) {
    if (row["source"] == "web") actions.insert(actions.begin(), row["action"].get<std::string>());
  }
  const std::vector<std::string> expected = {"scene Movie night: relays 3, 5 on, 16 off", "group lights: relays 1, 2 on",
                                             "relay 2 off", "scene dark: relays 1, 2, 3, 5 off"};
  EXPECT_EQ(actions, expected) << history.dump();
}

// Every board's view at the start, then each change: one made through the
// API, one through MQTT, an unplug.
TEST(WebApi, TheEventStreamFollowsEveryChange) {
  relaytest::TempPortsDir ports;
  relaytest::MqttBroker broker;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  WebBridge bridge(ports, {"--mqtt", broker.Url(), "--port", "COM1", "--name", "bench"});
  relaytest::EventStream events(bridge.Port());
  // The next event that shows `on` (or not available, for "gone").
  const auto awaitEvent = [&](const std::string& on) {
    for (int i = 0; i < 50; ++i) {
      const std::optional<std::string> event = events.Next(10s);
      if (!event) return false;
      const json view = json::parse(*event);
      if (on == "gone" ? view["available"] == false : view["available"] == true && OnRelays(view) == on) return true;
    }
    return false;
  };
  ASSERT_TRUE(awaitEvent("none")) << events.Raw() << bridge.Log();
  EXPECT_EQ(PostJson(bridge.Port(), "/api/boards/bench/relays/2", R"({"state":"on"})").status, 200);
  EXPECT_TRUE(awaitEvent("2")) << events.Raw();
  relaytest::MqttProbe probe(broker.Port(), {});
  probe.Publish("relaypanel/bench/relay/7/set", "ON");
  EXPECT_TRUE(awaitEvent("2 7")) << events.Raw();
  EXPECT_EQ(board.Received("ask//02+//ask//07+//ask//"), "ask//02+//ask//07+//ask//");
  board.Unplug();
  EXPECT_TRUE(awaitEvent("gone")) << events.Raw();
  EXPECT_NE(events.Raw().find("Content-Type: text/event-stream"), std::string::npos) << events.Raw();
}

// A board that stalls (its answers stop for a while, its relays still
// switch) while commands come: nothing it took is reverted when it answers
// again, a command that came during the stall waits and is sent then, and a
// 200 says the relay is as asked. A time limit that switches the relay off
// before it is verified makes the answer a 409 naming it.
TEST(BoardFaults, AStallRevertsNothingAndEveryAnswerSaysWhatTheBoardHolds) {
  relaytest::TempPortsDir ports;
  relaytest::MqttBroker broker;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n[board.bench.relay.6]\nmax_on = \"300ms\"\n";
  WebBridge bridge(ports, {"--mqtt", broker.Url(), "--restore", "last"});
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/#"});
  ASSERT_TRUE(probe.WaitFor("relaypanel/bench/available", "online")) << bridge.Log();
  const auto logSays = [&](const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (bridge.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const auto post = [&](int relay) {
    return std::async(std::launch::async, [&bridge, relay] {
      return PostJson(bridge.Port(), "/api/boards/bench/relays/" + std::to_string(relay), R"({"state":"on"})");
    });
  };

  ASSERT_TRUE(board.Fault(SIGUSR1));  // the stall begins
  probe.Publish("relaypanel/bench/relay/10/set", "ON");
  ASSERT_TRUE(logSays("the board does not answer")) << bridge.Log();
  auto during = post(11);
  // Time for the request to reach the queue; if it came later, it is only
  // sent later, and every check below holds all the same.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(board.Fault(SIGUSR1));  // and ends
  const relaytest::HttpResult got = during.get();
  EXPECT_EQ(got.status, 200) << got.body << bridge.Log();
  if (got.status == 200) {
    EXPECT_EQ(OnRelays(json::parse(got.body)), "10 11") << got.body;
  }
  const std::string wire = board.ReceivedWithNotes();
  EXPECT_EQ(wire.find("10-//"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("11-//"), std::string::npos) << wire;
  EXPECT_GT(wire.find("11+//"), wire.find("[answers again]")) << "sent to a board that did not answer: " << wire;
  EXPECT_TRUE(logSays("back after a silence: it holds the states expected (10 on); nothing switched"))
      << bridge.Log();

  ASSERT_TRUE(board.Fault(SIGUSR1));
  auto limited = post(6);
  bool offByItsLimit = false;
  for (int i = 0; i < 1000 && !offByItsLimit; ++i) {
    const std::string now = board.ReceivedNow();
    offByItsLimit = now.find("06-//", now.find("06+//")) != std::string::npos;
    if (!offByItsLimit) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(offByItsLimit) << board.ReceivedNow() << bridge.Log();
  ASSERT_TRUE(board.Fault(SIGUSR1));
  const relaytest::HttpResult refused = limited.get();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error"], "relay 6 is off, not on as asked: switched since by its max_on");
}

// A login where one is set (its file written on Windows, CR LF, and readable
// by everyone: a warning): refused without it, with a wrong one or with the
// right one and more after a NUL; after five failures the address waits
// before each try (429 with Retry-After), and then the right one gets in.
// Another site's page, other than JSON, oversize bodies and ambiguous
// framing refused; each refusal logged.
TEST(WebAccess, LoginsOriginsAndSizes) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  std::ofstream(ports.Root() + "/http-password") << "s3cret\r\n";
  std::filesystem::permissions(ports.Root() + "/http-password", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  WebBridge bridge(ports, {"--http-password-file", ports.Root() + "/http-password"});
  const int port = bridge.Port();
  const std::string good = "Authorization: Basic cmVsYXlwYW5lbDpzM2NyZXQ=";   // relaypanel:s3cret
  const std::string wrong = "Authorization: Basic cmVsYXlwYW5lbDp3cm9uZw==";  // relaypanel:wrong

  const relaytest::HttpResult none = Http(port, "GET", "/api/boards");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("WWW-Authenticate: Basic realm=\"relaypanel\""), std::string::npos) << none.headers;
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {wrong}).status, 401);
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {good}).status, 200);

  const std::string on = R"({"state":"on"})";
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", on, {good, "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(Http(port, "POST", "/api/boards/com1/relays/1", on, {good, "Content-Type: text/plain"}).status, 415);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", std::string(5000, ' '), {good}).status, 413);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", on, {good, "Content-Length: 3"}).status, 400);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", on, {good, "Transfer-Encoding: chunked"}).status, 400);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", on, {good, "Origin: http://127.0.0.1:" + std::to_string(port)}).status, 200);
  EXPECT_EQ(board.Received("ask//01+//ask//"), "ask//01+//ask//") << "only the request from its own page switched";

  // (Refusal lines are limited to ten a second for each address.)
  std::this_thread::sleep_for(1100ms);
  // Two failures so far; three more make five, then each try waits.
  const std::string nul = "Authorization: Basic cmVsYXlwYW5lbDpzM2NyZXQAeA==";  // relaypanel:s3cret NUL x
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {nul}).status, 401);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Http(port, "GET", "/api/boards", "", {wrong}).status, 401) << i;
  const relaytest::HttpResult waits = Http(port, "GET", "/api/boards", "", {good});
  EXPECT_EQ(waits.status, 429);
  EXPECT_NE(waits.headers.find("Retry-After: 1"), std::string::npos) << waits.headers;
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {good}).status, 200) << "the right password after the wait";
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", on, {good, "Transfer-Encoding : chunked"}).status, 400);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/1", on, {good, host, "Host: evil.example"}).status, 400);
  // A coding that cannot be framed is refused at once, its body not awaited.
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {good, "Transfer-Encoding: gzip"}).status, 501);
  EXPECT_EQ(board.Received("ask//01+//ask//"), "ask//01+//ask//") << "only the request from its own page switched";
  const std::string log = bridge.Log();
  for (const char* line : {"relayctl serve: http: 401 for 127.0.0.1: wrong or no user and password\n",
                           "relayctl serve: http: 403 for 127.0.0.1: a request from another site (http://evil.example)\n",
                           "relayctl serve: http: 415 for 127.0.0.1: a change must come as application/json\n",
                           "relayctl serve: http: 413 for 127.0.0.1: a body over 4 KiB\n",
                           "relayctl serve: http: 400 for 127.0.0.1: a request with more than one Content-Length\n",
                           "relayctl serve: http: 400 for 127.0.0.1: a request with both Content-Length and Transfer-Encoding\n",
                           "relayctl serve: http: 400 for 127.0.0.1: a request with a space in a header's name (\"Transfer-Encoding \")\n",
                           "relayctl serve: http: 400 for 127.0.0.1: a request with more than one Host\n",
                           "relayctl serve: http: 501 for 127.0.0.1: a request in a transfer coding other than chunked (\"gzip\")\n",
                           "relayctl serve: http: 429 for 127.0.0.1: too many failed logins: try again in 1 s",
                           "relayctl serve: warning: every user of this machine can read the password in "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }

  // Beyond this machine without a login: it does not start.
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = ports.Root() + "/open.log";
  relaytest::ChildProcess open({RELAYCTL, "serve", "--http", "0.0.0.0:" + std::to_string(relaytest::FreeLocalPort())},
                               {{"XDG_CONFIG_HOME", ports.Root()}}, io);
  EXPECT_EQ(open.WaitForExit(30s), 2);
  EXPECT_NE(relaytest::FileText(io.stderrPath).find("reaches beyond this machine: it needs --http-password-file"),
            std::string::npos);
}

// Everything `fd` gets until it closes or `patience` is over; whether it closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::milliseconds patience) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return {got, true};
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return {got, false};
}

// A flood of toggles while the board stalls: its queue holds 64 at most
// (beyond them: 503 with Retry-After, at once), a command whose client gave
// up waiting is never carried out, and the board gets exactly the commands
// whose answers say they were sent. After the flood a command is verified.
TEST(WebLoad, AFloodIsBoundedAndEveryAnswerSaysWhetherItWasDone) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  WebBridge bridge(ports, {});
  ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();
  ASSERT_TRUE(board.Fault(SIGUSR1));
  constexpr int kRequests = 300;
  std::vector<std::future<relaytest::HttpResult>> flood;
  for (int i = 0; i < kRequests; ++i) {
    // From 30 addresses: one may hold 16 connections.
    flood.push_back(std::async(std::launch::async, [&bridge, i] {
      const std::string from = "127.0.0." + std::to_string(i % 30 + 2);
      return relaytest::HttpFrom(from, bridge.Port(), "POST", "/api/boards/com1/relays/" + std::to_string(i % 8 + 1),
                                 R"({"state":"toggle"})", {"Content-Type: application/json"});
    }));
  }
  // The refusals come at once (all but the 64 queued, and a first command
  // that may have gone out before the stall was seen); then the board
  // answers again.
  // Meanwhile the queue's length, as /metrics gives it, never over 64.
  int mostWaiting = 0;
  const std::string waitingLine = "relaypanel_commands_waiting{board=\"com1\"} ";
  for (int i = 0; i < 1000; ++i) {
    const std::string metrics = relaytest::HttpFrom("127.0.1.1", bridge.Port(), "GET", "/metrics").body;
    if (const std::size_t at = metrics.find(waitingLine); at != std::string::npos) {
      mostWaiting = std::max(mostWaiting, std::atoi(metrics.c_str() + at + waitingLine.size()));
    }
    const auto ready = std::count_if(flood.begin(), flood.end(), [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
    if (ready >= kRequests - 65) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(board.Fault(SIGUSR1));
  // Refused at once: the queue (or the address's half of it) full, or, on
  // a machine so busy that the flood takes over 5 s to come in, the board
  // silent that long. Not done: taken in, then given up on by its client.
  int full = 0, silent = 0, notDone = 0, sent = 0;
  for (auto& f : flood) {
    const relaytest::HttpResult got = f.get();
    ASSERT_NE(got.status, 0) << "a connection closed unanswered";
    const std::string error = got.status == 200 ? "" : json::parse(got.body)["error"].get<std::string>();
    if (got.status == 503 && error.find(" wait for com1 already") != std::string::npos) {
      ++full;
      EXPECT_NE(got.headers.find("Retry-After: 2"), std::string::npos) << got.headers;
    } else if (got.status == 503 && error.find("does not answer") != std::string::npos) {
      ++silent;
    } else if (got.status == 504 && error.starts_with("not carried out")) {
      ++notDone;
    } else {
      EXPECT_TRUE(got.status == 200 || got.status == 409 || got.status == 503 || got.status == 504)
          << got.status << " " << got.body;
      ++sent;
    }
  }
  // At most 64 waited at once (a command given up on makes room for
  // another, so more than 64 may be given up on in all when the flood takes
  // seconds to come in on a busy machine).
  EXPECT_GT(full + silent, 0);
  EXPECT_GT(mostWaiting, 0) << "the queue was seen";
  EXPECT_LE(mostWaiting, 64) << full << " refused as full, " << silent << " as the board was silent, " << notDone
                             << " not done";
  const auto switching = [&] {
    const std::string wire = board.ReceivedNow();
    int commands = 0;
    for (std::size_t at = 0; at + 5 <= wire.size(); at += 5) commands += wire.compare(at, 5, "ask//") != 0;
    return commands;
  };
  EXPECT_EQ(switching(), sent) << full << " refused as full, " << silent << " as the board was silent, " << notDone
                               << " not done; " << board.ReceivedNow();
  const relaytest::HttpResult after = PostJson(bridge.Port(), "/api/boards/com1/relays/16", R"({"state":"on"})");
  EXPECT_EQ(after.status, 200) << after.body;
  std::printf("%d refused as the queue was full, %d not carried out (their clients had given up), %d sent\n", full,
              notDone, sent);
}

// One address holds 16 connections at most, while another is served; a
// request that trickles in is cut off 10 s after it began, however it
// trickles.
// A serve of one board on --http, and a request for its boards that closes
// its connection.
struct ServedOverHttp {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board{RELAYBOARD_SIM, ports, 1, {"--state", "0000"}};
  WebBridge bridge{ports, {}};
  const int port = bridge.Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get = "GET /api/boards HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
};

TEST(WebLoad, ConnectionsAreBoundedPerAddressAndSlowSendersCutOff) {
  ServedOverHttp served;
  const auto& [ports, board, bridge, port, host, get] = served;
  // Sixteen connections, each shown taken by an answer on it (kept alive).
  const std::string nothing = "GET /api/nothing HTTP/1.1\r\n" + host + "\r\n";
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    const int fd = relaytest::ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(::write(fd, nothing.data(), nothing.size()), static_cast<ssize_t>(nothing.size()));
    std::string answer;
    for (int tries = 0; tries < 100 && answer.find("no such page") == std::string::npos; ++tries) {
      pollfd p{fd, POLLIN, 0};
      char buffer[1024];
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ASSERT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << i << ": " << answer;
  }
  // The slow sender, from an address of its own: its first request never
  // ends.
  const int slow = relaytest::ConnectFrom("127.0.0.3", port);
  ASSERT_GE(slow, 0);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(slow, "GET /api/boards HTTP/1.1\r\n", 26), 26);
  const int seventeenth = relaytest::ConnectFrom("127.0.0.1", port);
  if (seventeenth >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(seventeenth, get.data(), get.size());
    const auto [answer, closed] = ReadUntilClosed(seventeenth, 5s);
    EXPECT_TRUE(closed && answer.empty()) << "a seventeenth connection from one address was served: " << answer;
    ::close(seventeenth);
  }
  const int other = relaytest::ConnectFrom("127.0.0.2", port);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  const auto [answer, closed] = ReadUntilClosed(other, 10s);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << "another address is served";
  ::close(other);

  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    cut = ::write(slow, "X", 1) != 1 || ReadUntilClosed(slow, 1s).second;
  }
  ::close(slow);
  EXPECT_TRUE(cut) << "a request trickling in for 30 s was not cut off";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 9s) << "cut off before its 10 s";
  const std::string line = "relayctl serve: http: cut off a connection from 127.0.0.3: its request took over 10 s to arrive";
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = bridge.Log().find(line) != std::string::npos;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged) << bridge.Log();
  for (const int fd : held) ::close(fd);
}

// Sixteen half-sent requests from each of 64 addresses would hold every
// connection the server has: the connections waiting for a request are
// bounded, a new one makes room, and a client from elsewhere that sends its
// request at once is answered, every time (how soon: bench/web_attack_bench).
TEST(WebLoad, HalfSentRequestsFromManyAddressesLockNobodyOut) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors, may have " << files.rlim_max;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  const ServedOverHttp served;
  const auto& [ports, board, bridge, port, host, get] = served;
  std::vector<int> held;
  for (int address = 1; address <= 64; ++address) {
    for (int i = 0; i < 16; ++i) {
      const int fd = relaytest::ConnectFrom("127.0.1." + std::to_string(address), port);
      if (fd < 0) continue;
      held.push_back(fd);
      [[maybe_unused]] const ssize_t n = ::write(fd, "GET /api/boards HTTP/1.1\r\n", 26);
    }
  }
  EXPECT_GE(held.size(), 1000U);
  for (int i = 0; i < 10; ++i) {
    const int other = relaytest::ConnectFrom("127.0.0.2", port);
    ASSERT_GE(other, 0) << i;
    ASSERT_EQ(::write(other, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    const auto [answer, closed] = ReadUntilClosed(other, 5s);
    ::close(other);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  EXPECT_NE(bridge.Log().find("the one that waited longest for its request"), std::string::npos) << bridge.Log();
  for (const int fd : held) ::close(fd);
}

// One login's event streams, from addresses enough, take 32 of the 256: then
// its next is 503 with the reason, while another login still gets one.
TEST(WebAccess, EventStreamsAreSharedByLogins) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  const std::string sha512 = "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/";
  const std::string users = ports.Root() + "/users";
  std::ofstream(users) << "kiosk:" << sha512 << ":viewer\nalice:" << sha512 << ":admin\n";
  ::chmod(users.c_str(), 0600);
  WebBridge bridge(ports, {"--http-users", users});
  const std::string kiosk = "Authorization: Basic a2lvc2s6cHc=";  // kiosk:pw
  const std::string alice = "Authorization: Basic YWxpY2U6cHc=";  // alice:pw
  std::vector<std::unique_ptr<relaytest::EventStream>> held;
  for (int i = 0; i < 32; ++i) {
    // 16 connections from one address at most: two addresses.
    held.push_back(std::make_unique<relaytest::EventStream>(bridge.Port(), std::vector<std::string>{kiosk},
                                                             i < 16 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_TRUE(held.back()->Next(10s)) << i << ": " << held.back()->Raw() << bridge.Log();
  }
  relaytest::EventStream more(bridge.Port(), {kiosk}, "127.0.0.4");
  EXPECT_FALSE(more.Next(2s));
  EXPECT_NE(more.Raw().find("503"), std::string::npos) << more.Raw();
  EXPECT_NE(more.Raw().find("32 event streams of user kiosk are open already"), std::string::npos) << more.Raw();
  relaytest::EventStream other(bridge.Port(), {alice}, "127.0.0.4");
  EXPECT_TRUE(other.Next(10s)) << other.Raw() << bridge.Log();
}

// A flood of commands by one login waits behind another login's command:
// logins take turns in a board's queue. In lock-step: the queue is held by
// an interlock's dead time while the flood and the other command come in,
// as the queue's length in /metrics shows.
TEST(WebAccess, LoginsTakeTurnsInABoardsQueue) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "4000"});  // relay 2 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [1, 2]\ndead_time = \"1s\"\n";
  const std::string sha512 = "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/";
  const std::string users = ports.Root() + "/users";
  std::ofstream(users) << "alice:" << sha512 << ":operator:1-8\nbob:" << sha512 << ":operator:9\n";
  ::chmod(users.c_str(), 0600);
  WebBridge bridge(ports, {"--http-users", users});
  const int port = bridge.Port();
  ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();
  const std::string alice = "Authorization: Basic YWxpY2U6cHc=";  // alice:pw
  const std::string bob = "Authorization: Basic Ym9iOnB3";        // bob:pw
  const auto post = [&](const std::string& who, int relay, const std::string& state) {
    return std::async(std::launch::async, [=] {
      return PostJson(port, "/api/boards/bench/relays/" + std::to_string(relay), R"({"state":")" + state + R"("})", {who});
    });
  };
  const auto waiting = [&](int count) {
    const std::string line = "relaypanel_commands_waiting{board=\"bench\"} " + std::to_string(count) + "\n";
    for (int i = 0; i < 500; ++i) {
      if (Http(port, "GET", "/metrics", "", {alice}).body.find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto first = post(alice, 1, "on");
  ASSERT_EQ(board.Commands("02-//"), "02-//") << "the dead time runs: " << bridge.Log();
  std::vector<std::future<relaytest::HttpResult>> flood;
  for (int relay = 3; relay <= 8; ++relay) flood.push_back(post(alice, relay, "on"));
  ASSERT_TRUE(waiting(6)) << bridge.Log();
  auto other = post(bob, 9, "on");
  ASSERT_TRUE(waiting(7)) << bridge.Log();
  EXPECT_EQ(first.get().status, 200);
  for (auto& request : flood) EXPECT_EQ(request.get().status, 200);
  EXPECT_EQ(other.get().status, 200);
  // Bob's command next after alice's first: not behind her flood (which
  // came in at once, in any order).
  std::string wire;
  for (int i = 0; i < 1000 && (wire = board.CommandsNow()).size() < 9u * 5u; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(wire.size(), 9u * 5u) << wire;
  std::vector<std::string> flooded;
  for (std::size_t at = 15; at < wire.size(); at += 5) flooded.push_back(wire.substr(at, 5));
  std::sort(flooded.begin(), flooded.end());
  EXPECT_EQ(wire.substr(0, 15), "02-//01+//09+//") << wire << bridge.Log();
  EXPECT_EQ(flooded, (std::vector<std::string>{"03+//", "04+//", "05+//", "06+//", "07+//", "08+//"}));
}

// A page of another site that DNS rebinding pointed at 127.0.0.1 sends its
// own name as Host (and Origin): refused before anything else, GET
// included; names of this server, and those given, are served.
// Users by role and tokens (--http-users): a table of who asks what, with
// the board's bytes showing that no refused request switched anything, and
// failed logins limited per user from any address. An operator of one
// board (carol, of lab) switches nothing on the other.
TEST(WebAccess, RolesAndTokens) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  relaytest::SimBoard lab(RELAYBOARD_SIM, ports, 2, {"--state", "0000"});
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Door\"\n"
         "[board.bench.scene.mine]\non = [1, 2]\n[board.bench.scene.wide]\non = [1, 3]\n"
         "[[board.bench.interlock]]\nrelays = [3, 4]\n[board.lab]\nport = \"COM2\"\n";
  // "pw" as yescrypt and SHA-512 crypt make it; the token's SHA-256.
  const std::string yescrypt = "$y$j9T$abcdefghijklmnopqrstu.$wMgPjppPh0voO6ZUkA63VocGA4VzpDC9TrKArBfq7UC";
  const std::string sha512 = "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/";
  const std::string users = ports.Root() + "/users";
  std::ofstream(users) << "alice:" << yescrypt << ":admin\nbob:" << sha512 << ":operator:1-2,5\nkiosk:" << yescrypt
                       << ":viewer\nbackup:{SHA256}bd19663a096694089f0c595aeb7010ba440f2a79b3990e9c8b35444a2e1722cd:operator:3\n"
                       << "carol:" << yescrypt << ":operator:lab:2\n";
  ::chmod(users.c_str(), 0600);
  WebBridge bridge(ports, {"--http-users", users, "--history", ports.Root() + "/history.db"});
  const int port = bridge.Port();
  ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();
  ASSERT_EQ(lab.Received("ask//"), "ask//") << bridge.Log();
  const std::string alice = "Authorization: Basic YWxpY2U6cHc=";  // alice:pw
  const std::string carol = "Authorization: Basic Y2Fyb2w6cHc=";  // carol:pw
  const std::string bob = "Authorization: Basic Ym9iOnB3";        // bob:pw
  const std::string kiosk = "Authorization: Basic a2lvc2s6cHc=";  // kiosk:pw
  const std::string token = "Authorization: Bearer tok-3f9a1c7e5b2d4f60";
  struct Case {
    std::string who;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string wire;  // what the board receives for it
    std::string says;  // the error's start, or the answer's relays on
  };
  const Case cases[] = {
      {kiosk, "GET", "/api/boards/bench", "", 200, "", "none"},
      {kiosk, "POST", "/api/boards/bench/relays/1", R"({"state":"on"})", 403, "", "user kiosk is a viewer: it may look, not switch"},
      {kiosk, "POST", "/api/boards/bench/scenes/mine", "{}", 403, "", "user kiosk is a viewer"},
      {bob, "POST", "/api/boards/bench/relays/1", R"({"state":"on"})", 200, "01+//ask//", "1"},
      {bob, "POST", "/api/boards/bench/relays/3", R"({"state":"on"})", 403, "", "user bob may switch relays 1, 2 and 5 only, not relay 3"},
      {bob, "POST", "/api/boards/bench/relays", R"({"on":[2,3]})", 403, "", "user bob may switch relays 1, 2 and 5 only, not relay 3"},
      {bob, "POST", "/api/boards/bench/all", R"({"state":"off"})", 403, "", "user bob may switch relays 1, 2 and 5 only"},
      {bob, "POST", "/api/boards/bench/scenes/wide", "{}", 403, "", "user bob may switch relays 1, 2 and 5 only, not relay 3"},
      {bob, "POST", "/api/boards/bench/scenes/mine", "{}", 200, "02+//ask//", "1 2"},
      {bob, "POST", "/api/boards/bench/relays/door", R"({"state":"on"})", 200, "05+//ask//", "1 2 5"},
      // With only bob's relays on, his off is planned as all off: allowed, as
      // it switches none but his.
      {bob, "POST", "/api/boards/bench/relays", R"({"off":[1,2,5]})", 200, "off//ask//", "none"},
      {bob, "POST", "/api/boards/bench/relays", R"({"on":[5,1,2]})", 200, "05+//01+//02+//ask//", "1 2 5"},
      {token, "POST", "/api/boards/bench/relays/3", R"({"state":"on"})", 200, "03+//ask//", "1 2 3 5"},
      {token, "POST", "/api/boards/bench/relays/1", R"({"state":"off"})", 403, "", "token backup may switch relay 3 only, not relay 1"},
      {"Authorization: Bearer tok-wrong", "GET", "/api/boards", "", 401, "", ""},
      // A NUL in a password cuts nothing short: no login.
      {"Authorization: Basic YWxpY2U6cHcAeA==", "GET", "/api/boards", "", 401, "", ""},  // alice:pw NUL x
      {"", "GET", "/api/boards", "", 401, "", ""},
      // Relay 3 is backup's, 4 is not: the interlock switches 3 off for
      // alice's 4, and would switch 4 off for backup's 3.
      {alice, "POST", "/api/boards/bench/relays/4", R"({"state":"on"})", 200, "03-//04+//ask//", "1 2 4 5"},
      {token, "POST", "/api/boards/bench/relays/3", R"({"state":"on"})", 403, "",
       "token backup may not switch relay 4, which this command would switch"},
      {token, "POST", "/api/boards/bench/relays/3/pulse", R"({"duration":"1s"})", 403, "",
       "token backup may not switch relay 4"},
      {alice, "POST", "/api/boards/bench/all", R"({"state":"off"})", 200, "off//ask//", "none"},
      {carol, "POST", "/api/boards/bench/relays/2", R"({"state":"on"})", 403, "",
       "user carol may switch relays on lab only, not on bench"},
  };
  std::string wire = "ask//";
  for (const Case& c : cases) {
    const std::vector<std::string> headers = c.who.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.who};
    const relaytest::HttpResult got = c.method == "POST" ? PostJson(port, c.path, c.body, headers)
                                                         : Http(port, c.method, c.path, "", headers);
    const std::string what = c.who + " " + c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(got.status, c.status) << what << ": " << got.body;
    if (c.status == 200) {
      EXPECT_EQ(OnRelays(json::parse(got.body)), c.says) << what;
    } else if (c.status == 403) {
      EXPECT_EQ(json::parse(got.body)["error"].get<std::string>().rfind(c.says, 0), 0u) << what << ": " << got.body;
    }
    wire += c.wire;
    EXPECT_EQ(board.Received(wire), wire) << what;
  }
  EXPECT_EQ(board.ReceivedNow(wire), wire) << "nothing refused reached the board";
  EXPECT_EQ(json::parse(Http(port, "GET", "/api/access", "", {bob}).body),
            json::parse(R"({"user":"user bob","role":"operator","relays":[1,2,5],"board":null})"));
  EXPECT_EQ(json::parse(Http(port, "GET", "/api/access", "", {alice}).body),
            json::parse(R"({"user":"user alice","role":"admin","relays":null,"board":null})"));
  EXPECT_EQ(json::parse(Http(port, "GET", "/api/access", "", {carol}).body),
            json::parse(R"({"user":"user carol","role":"operator","relays":[2],"board":"lab"})"));
  // The history names who switched.
  std::vector<std::string> details;
  const relaytest::HttpResult history = Http(port, "GET", "/api/history", "", {alice});
  const json rows = json::parse(history.body)["changes"];
  for (const json& row : rows) {
    if (row["result"] == "done") details.insert(details.begin(), row["detail"].get<std::string>());
  }
  EXPECT_EQ(details, (std::vector<std::string>{"user bob from 127.0.0.1", "user bob from 127.0.0.1", "user bob from 127.0.0.1",
                                               "user bob from 127.0.0.1", "user bob from 127.0.0.1",
                                               "token backup from 127.0.0.1",
                                               "for relay 4 on (web: user alice from 127.0.0.1)",
                                               "user alice from 127.0.0.1", "user alice from 127.0.0.1"}))
      << history.body;
  const auto forbidden = std::count_if(rows.begin(), rows.end(), [](const json& row) {
    return row["result"] == "forbidden" && row["detail"] == "token backup from 127.0.0.1";
  });
  EXPECT_EQ(forbidden, 2) << history.body;
  for (const char* line : {"bench: forbidden: user bob may switch relays 1, 2 and 5 only, not relay 3 (user bob from 127.0.0.1)\n",
                           "bench: scene mine: relays 1, 2 on, from user bob from 127.0.0.1\n",
                           "bench: relay 3 on, from token backup from 127.0.0.1\n",
                           "bench: forbidden: relay 3 on: token backup may not switch relay 4, which this command "
                           "would switch (the board's rules switch it with it); nothing sent\n"}) {
    EXPECT_NE(bridge.Log().find(line), std::string::npos) << line << bridge.Log();
  }
  // On her own board, carol switches her relay and no other.
  EXPECT_EQ(PostJson(port, "/api/boards/lab/relays/2", R"({"state":"on"})", {carol}).status, 200);
  EXPECT_EQ(PostJson(port, "/api/boards/lab/relays/3", R"({"state":"on"})", {carol}).status, 403);
  EXPECT_EQ(lab.Received("ask//02+//ask//"), "ask//02+//ask//");
  EXPECT_EQ(board.ReceivedNow(wire), wire) << "nothing reached the other board";

  // Guessing bob's password from one address: there bob waits, the right
  // password too (no oracle), while bob from another address gets in.
  const std::string wrongBob = "Authorization: Basic Ym9iOng=";  // bob:x
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(relaytest::HttpFrom("127.0.0.2", port, "GET", "/api/boards", "", {wrongBob}).status, 401) << i;
  }
  const relaytest::HttpResult waits = relaytest::HttpFrom("127.0.0.2", port, "GET", "/api/boards", "", {bob});
  EXPECT_EQ(waits.status, 429) << waits.body;
  EXPECT_EQ(relaytest::HttpFrom("127.0.0.9", port, "GET", "/api/boards", "", {bob}).status, 200)
      << "bob from another address is not held up";
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {alice}).status, 200) << "another user is not held up";
  std::this_thread::sleep_for(1100ms);
  // Once the wait is over, guesses sent side by side: one is checked, the
  // others wait, as each try is counted before its password is (12: within
  // the connections one address may hold).
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 12; ++i) {
    guesses.push_back(std::async(std::launch::async, [&] {
      return relaytest::HttpFrom("127.0.0.2", port, "GET", "/api/boards", "", {wrongBob}).status;
    }));
  }
  int checked = 0, waited = 0;
  for (auto& guess : guesses) {
    const int status = guess.get();
    checked += status == 401;
    waited += status == 429;
  }
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(waited, 11);
}

TEST(WebAccess, ARebindingPageIsRefusedByItsHost) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  WebBridge bridge(ports, {"--http-host", "relays.lan"});
  const int port = bridge.Port();
  const std::string p = ":" + std::to_string(port);
  ASSERT_EQ(board.Received("ask//"), "ask//") << bridge.Log();
  const std::string on = R"({"state":"on"})";
  const std::string evil = "evil.example" + p;
  EXPECT_EQ(Http(port, "GET", "/api/boards", "", {"Host: " + evil}).status, 421);
  EXPECT_EQ(Http(port, "GET", "/", "", {"Host: " + evil}).status, 421);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/2", on, {"Host: " + evil, "Origin: http://" + evil}).status, 421);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/2", on, {"Host: 127.0.0.1" + p, "Origin: http://" + evil}).status, 403);
  EXPECT_EQ(Http(port, "GET", "/api/events", "", {"Host: " + evil}).status, 421);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/3", on, {"Host: localhost" + p, "Origin: http://localhost" + p}).status, 200);
  EXPECT_EQ(PostJson(port, "/api/boards/com1/relays/4", on, {"Host: Relays.LAN" + p, "Origin: http://Relays.LAN" + p}).status, 200);
  EXPECT_EQ(board.Received("ask//03+//ask//04+//ask//"), "ask//03+//ask//04+//ask//") << "a refused request switched";
  const std::string line = "relayctl serve: http: 421 for 127.0.0.1: Host \"" + evil +
                           "\" is not a name of this server (--http-host NAME serves it under a name)\n";
  EXPECT_NE(bridge.Log().find(line), std::string::npos) << bridge.Log();
  // What a client sends is logged with no control character in it.
  Http(port, "GET", "/api/boards", "", {"Host: evil\x1b[31m.example"});
  EXPECT_NE(bridge.Log().find("Host \"evil?[31m.example\""), std::string::npos) << bridge.Log();
}

// HTTPS with the certificate and key given: a client that trusts the
// certificate gets the boards; plain HTTP on that port gets nothing.
TEST(WebAccess, HttpsWithTheCertificateGiven) {
  relaytest::TempPortsDir ports;
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8000"});
  const std::string dir = ports.Root();
  ASSERT_EQ(std::system(("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout web.key -out web.crt "
                         "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                            .c_str()),
            0);
  WebBridge bridge(ports, {"--http-cert", dir + "/web.crt", "--http-key", dir + "/web.key"});
  const std::string url = "https://127.0.0.1:" + std::to_string(bridge.Port()) + "/api/boards/com1";
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stdoutPath = dir + "/https.out";
  io.stderrPath = dir + "/https.err";
  relaytest::ChildProcess client(
      {"/usr/bin/python3", "-c",
       "import ssl, sys, urllib.request\n"
       "context = ssl.create_default_context(cafile=sys.argv[2])\n"
       "print(urllib.request.urlopen(sys.argv[1], context=context, timeout=20).read().decode())\n",
       url, dir + "/web.crt"},
      {}, io);
  EXPECT_EQ(client.WaitForExit(60s), 0) << relaytest::FileText(io.stderrPath) << bridge.Log();
  const json got = json::parse(relaytest::FileText(io.stdoutPath), nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << relaytest::FileText(io.stdoutPath);
  EXPECT_EQ(OnRelays(got), "1");
  EXPECT_NE(Http(bridge.Port(), "GET", "/api/boards/com1").status, 200);
}

}  // namespace
