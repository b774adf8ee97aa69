// relayctl serve against a real broker (Debian's mosquitto on 127.0.0.1),
// with simulated boards on pseudo-terminals: what reaches the board byte for
// byte, what the broker holds, and the faults a bridge must live through.
#include "built_path.h"
#include "child_process.h"
#include "http_client.h"
#include "mqtt_support.h"
#include "pty_pair.h"
#include "sim_board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using relaytest::MqttBroker;
using relaytest::MqttProbe;
using Env = std::vector<std::pair<std::string, std::string>>;

// relayctl serve, with its messages in a file.
class Bridge {
 public:
  Bridge(const relaytest::TempPortsDir& ports, const std::string& url, std::vector<std::string> args,
         Env env = {})
      : log_(ports.Root() + "/bridge-" + std::to_string(++count_) + ".log") {
    // Several bridges run at once here: none takes the local socket.
    args.insert(args.begin(), {RELAYCTL, "serve", "--mqtt", url, "--socket", "none"});
    relaytest::ChildIo io;
    io.stdinNull = true;
    io.stderrPath = log_;
    env.insert(env.end(), {{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}});
    process_ = std::make_unique<relaytest::ChildProcess>(args, env, io);
  }
  void Signal(int signal) { process_->Signal(signal); }
  std::optional<int> WaitForExit() { return process_->WaitForExit(30s); }
  std::string Log() const { return relaytest::FileText(log_); }
  // Until the log holds `text` (20 s at most).
  bool LogSays(const std::string& text) const {
    for (int i = 0; i < 2000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static inline int count_ = 0;
  std::string log_;
  std::unique_ptr<relaytest::ChildProcess> process_;
};

const std::string kBase = "relaypanel/bench/";

// The sixteen states as the broker holds them: "1000000100000001".
std::string HeldStates(MqttProbe& probe, const std::string& base = kBase) {
  std::string states;
  for (int relay = 1; relay <= 16; ++relay) {
    const auto payload = probe.Last(base + "relay/" + std::to_string(relay));
    states += !payload ? '?' : *payload == "ON" ? '1' : *payload == "OFF" ? '0' : 'x';
  }
  return states;
}

bool WaitForStates(MqttProbe& probe, const std::string& states, const std::string& base = kBase) {
  for (int i = 0; i < 2000; ++i) {
    if (HeldStates(probe, base) == states) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A broker, boards on COM1 onwards in a ports directory of their own, and
// bridges; a probe that follows everything under relaypanel/.
class BridgeTest : public ::testing::Test {
 protected:
  relaytest::SimBoard& AddBoard(const std::string& state) {
    const int n = static_cast<int>(boards_.size()) + 1;
    return *boards_.emplace_back(std::make_unique<relaytest::SimBoard>(
        RELAYBOARD_SIM, ports, n, std::vector<std::string>{"--state", state}));
  }
  Bridge& StartBridge(const std::vector<std::string>& args, const Env& env = {}) {
    return *bridges_.emplace_back(std::make_unique<Bridge>(ports, broker.Url(), args, env));
  }
  // The probe, made at its first use.
  MqttProbe& Probe() {
    if (!probe_) probe_ = std::make_unique<MqttProbe>(broker.Port(), std::vector<std::string>{"relaypanel/#"});
    return *probe_;
  }
  // A bridge for the boards on COM1 and COM2 under these names; true once
  // both are online.
  bool StartBridgeForTwo(const std::string& first, const std::string& second) {
    StartBridge({"--port", "COM1", "--name", first, "--port", "COM2", "--name", second, "--poll", "0"});
    return Online(first) && Online(second);
  }
  // Until the newest bridge says the board `name` is online.
  bool Online(const std::string& name = "bench") {
    const bool online = Probe().WaitFor("relaypanel/" + name + "/available", "online");
    if (!online) ADD_FAILURE() << bridges_.back()->Log();
    return online;
  }

  relaytest::TempPortsDir ports;
  MqttBroker broker;

 private:
  std::vector<std::unique_ptr<relaytest::SimBoard>> boards_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::unique_ptr<MqttProbe> probe_;
};

TEST_F(BridgeTest, SetMessagesReachTheBoardAndTheBoardsAnswerIsPublished) {
  relaytest::SimBoard& board = AddBoard("8101");
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0", "--discovery", "homeassistant"});
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();
  ASSERT_TRUE(WaitForStates(probe, "1000000100000001")) << HeldStates(probe);

  struct Step {
    std::string topic;
    std::string payload;
    std::string wire;    // what the board receives for it
    std::string states;  // what the broker then holds
  };
  const Step steps[] = {
      {"relay/5/set", "ON", "05+//ask//", "1000100100000001"},
      {"relay/1/set", "TOGGLE", "01-//ask//", "0000100100000001"},
      {"relay/16/set", "off", "16-//ask//", "0000100100000000"},
      {"all/set", "ON", "on//ask//", "1111111111111111"},
      {"relay/2/set", "TOGGLE", "02-//ask//", "1011111111111111"},
      {"all/set", "OFF", "off//ask//", "0000000000000000"},
  };
  std::string wire = "ask//";
  for (const Step& step : steps) {
    probe.Publish(kBase + step.topic, step.payload);
    wire += step.wire;
    EXPECT_EQ(board.Received(wire), wire) << step.topic << " " << step.payload;
    EXPECT_TRUE(WaitForStates(probe, step.states)) << step.topic << ": " << HeldStates(probe);
  }

  // A newcomer gets the states, the availability and the discovery configs,
  // all retained.
  MqttProbe newcomer(broker.Port(), {"relaypanel/#", "homeassistant/#"});
  EXPECT_TRUE(WaitForStates(newcomer, "0000000000000000")) << HeldStates(newcomer);
  EXPECT_TRUE(newcomer.WaitFor(kBase + "available", "online"))
      << newcomer.Last(kBase + "available").value_or("(nothing)") << "\n" << bridge.Log();
  std::string pts = board.Device().substr(5);
  for (char& c : pts) c = c == '/' ? '_' : c;
  const std::string id = "relaypanel_" + pts;
  const auto config = newcomer.Await("homeassistant/device/" + id + "/config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"command_topic\":\"relaypanel/bench/relay/7/set\""), std::string::npos) << *config;
  EXPECT_NE(config->find("\"unique_id\":\"" + id + "_relay7\""), std::string::npos) << *config;
}

TEST_F(BridgeTest, MalformedMessagesNeverReachTheBoard) {
  relaytest::SimBoard& board = AddBoard("0000");
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();

  const std::vector<std::pair<std::string, std::string>> junk{
      {"relay/0/set", "ON"},      {"relay/17/set", "ON"},     {"relay/05/set", "ON"},
      {"relay/x/set", "ON"},      {"relay/5/set", ""},        {"relay/5/set", "ON "},
      {"relay/5/set", "on\n"},    {"relay/5/set", "1"},       {"all/set", "TOGGLE"},
      {"relay/5/set", std::string("ON\0junk", 7)},
      {"relay/5/set", "\x80\xff\x00\x01\xfe"},
      {"relay/5/set", std::string(256 * 1024, 'N')},
      {"relay/5", "ON"},          {"relay/5/set/x", "ON"},    {"all", "ON"},
  };
  for (const auto& [topic, payload] : junk) probe.Publish(kBase + topic, payload);
  // One good message after them: once it has been carried out, all of the
  // junk before it has been seen.
  probe.Publish(kBase + "relay/3/set", "ON");
  EXPECT_EQ(board.Received("ask//03+//ask//"), "ask//03+//ask//");
  EXPECT_TRUE(WaitForStates(probe, "0010000000000000")) << HeldStates(probe);
  // Those on topics the bridge takes are named in its log; the others never
  // reached it.
  const std::string log = bridge.Log();
  std::size_t dropped = 0;
  for (std::size_t at = log.find("dropped a message"); at != std::string::npos;
       at = log.find("dropped a message", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 12u) << log;
}

// Several relays in one message, by number or configured name, and the whole
// board from four hex digits: planned as relayctl set plans them (the
// interlock's off first), one verifying query; what is malformed or
// retained switches nothing.
TEST_F(BridgeTest, SeveralRelaysInOneMessage) {
  relaytest::SimBoard& board = AddBoard("1000");  // relay 4 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n"
         "[board.bench.relay.5]\nname = \"Door\"\n"
         "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"50ms\"\n";
  MqttProbe& probe = Probe();
  // Left on the broker from before: it comes with the subscription, retained.
  probe.Publish(kBase + "set", R"({"on": [1]})", true);
  ASSERT_TRUE(probe.WaitFor(kBase + "set", R"({"on": [1]})"));
  Bridge& bridge = StartBridge({"--poll", "0"});
  ASSERT_TRUE(Online());

  std::string wire = "ask//";
  probe.Publish(kBase + "set", R"({"on": [3, "door"]})");
  wire += "04-//03+//05+//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(WaitForStates(probe, "0010100000000000")) << HeldStates(probe);

  const std::vector<std::pair<std::string, std::string>> junk{
      {"set", "on 1"},           {"set", R"({"on": [17]})"},        {"set", R"({"on": [1], "off": [1]})"},
      {"set", R"({"on": [3, 4]})"}, {"set", R"({"up": [1]})"},      {"set", "{}"},
      {"state/set", "81"},       {"state/set", "zzzz"},             {"state/set", ""},
      {"set", std::string(5000, '[')},
  };
  for (const auto& [topic, payload] : junk) probe.Publish(kBase + topic, payload);
  probe.Publish(kBase + "set", R"({"off": ["DOOR"], "toggle": [16]})");
  wire += "05-//16+//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  probe.Publish(kBase + "state/set", "8001");
  wire += "03-//01+//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(WaitForStates(probe, "1000000000000001")) << HeldStates(probe);
  EXPECT_EQ(board.ReceivedNow(wire), wire) << "nothing else reached the board";
  const std::string log = bridge.Log();
  std::size_t dropped = 0;
  for (std::size_t at = log.find("dropped a message"); at != std::string::npos; at = log.find("dropped a message", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 9u) << log;
  EXPECT_TRUE(bridge.LogSays("bench: dropped relays 3, 4 on (MQTT message): ")) << log;  // the interlock's refusal
  // A change says the topic it came on.
  EXPECT_TRUE(bridge.LogSays("bench: the board set to 8001 (on: 1 16), from relaypanel/bench/state/set")) << log;
  EXPECT_TRUE(bridge.LogSays("ignored a retained set message on relaypanel/bench/set")) << log;
}

// Scenes and groups: a scene planned as one request (with nothing else on,
// all off first, the interlock's dead time, one query), a group switched whole, and a group's
// retained state following its relays whatever switches them.
TEST_F(BridgeTest, ScenesAndGroupsOverMqtt) {
  relaytest::SimBoard& board = AddBoard("1001");  // relays 4 and 16 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n"
         "[board.bench.relay.5]\nname = \"Door\"\n"
         "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"50ms\"\n"
         "[board.bench.scene.\"Movie night\"]\non = [3, \"door\"]\noff = [16]\n"
         "[board.bench.group.lights]\nrelays = [1, 2]\n";
  MqttProbe& probe = Probe();
  probe.Publish(kBase + "scene/Movie night/set", "PRESS", true);  // retained: never carried out
  ASSERT_TRUE(probe.WaitFor(kBase + "scene/Movie night/set", "PRESS"));
  Bridge& bridge = StartBridge({"--poll", "0"});
  ASSERT_TRUE(Online());
  EXPECT_TRUE(probe.WaitFor(kBase + "group/lights", "OFF"));

  std::string wire = "ask//";
  probe.Publish(kBase + "scene/movie NIGHT/set", "press");
  wire += "off//03+//05+//ask//";  // relays 4 and 16 were the only ones on
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(WaitForStates(probe, "0010100000000000")) << HeldStates(probe);

  probe.Publish(kBase + "group/Lights/set", "ON");
  wire += "01+//02+//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(probe.WaitFor(kBase + "group/lights", "ON"));
  // One of its relays switched by itself: the group is no longer on.
  probe.Publish(kBase + "relay/2/set", "OFF");
  wire += "02-//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(probe.WaitFor(kBase + "group/lights", "OFF"));

  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"scene/nope/set", "PRESS"}, {"scene/Movie night/set", "ON"}, {"group/lights/set", "TOGGLE"},
           {"group/nope/set", "ON"}}) {
    probe.Publish(kBase + topic, payload);
  }
  probe.Publish(kBase + "group/lights/set", "off");
  wire += "01-//ask//";  // relay 2 is off already
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_EQ(board.ReceivedNow(wire), wire) << "nothing else reached the board";
  for (const char* said : {"dropped a message: no scene nope", "dropped a message: not PRESS: \"ON\"",
                           "dropped a message: not ON or OFF: \"TOGGLE\"", "dropped a message: no group nope",
                           "ignored a retained set message on relaypanel/bench/scene/Movie night/set"}) {
    EXPECT_TRUE(bridge.LogSays(said)) << said << "\n" << bridge.Log();
  }
}

// The configuration's boards and rules, as the board session enforces them:
// an interlock, a refused all-on, pulses (also cut short by the bridge's end)
// and max_on, each published like any state change.
TEST_F(BridgeTest, TheConfiguredBoardsAndRulesHold) {
  relaytest::SimBoard& board = AddBoard("1000");  // relay 4 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n"
         "[board.bench.relay.5]\nname = \"Door\"\npulse = \"200ms\"\n"
         "[board.bench.relay.6]\nmax_on = \"1s\"\n"
         "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"100ms\"\n";
  Bridge& bridge = StartBridge({"--poll", "0"});  // the file's boards
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();
  ASSERT_TRUE(WaitForStates(probe, "0001000000000000")) << HeldStates(probe);

  std::string wire = "ask//";
  probe.Publish(kBase + "relay/3/set", "ON");
  wire += "04-//03+//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(WaitForStates(probe, "0010000000000000")) << HeldStates(probe);

  probe.Publish(kBase + "all/set", "ON");
  EXPECT_TRUE(bridge.LogSays("bench: dropped all on (MQTT message): all on is refused: relays 3 and 4 are interlocked"))
      << bridge.Log();

  probe.Publish(kBase + "relay/5/pulse", "PRESS");
  wire += "05+//ask//05-//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(WaitForStates(probe, "0010000000000000")) << HeldStates(probe);

  probe.Publish(kBase + "relay/6/set", "ON");
  wire += "06+//ask//06-//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(bridge.LogSays("bench: relay 6 switched off: on for its max_on")) << bridge.Log();
  EXPECT_TRUE(WaitForStates(probe, "0010000000000000")) << HeldStates(probe);
  // What the rules did, as events: the all-on refused, relay 6's time limit.
  std::vector<nlohmann::json> events;
  for (int i = 0; i < 500 && events.size() < 2; ++i) {
    events.clear();
    for (const MqttProbe::Seen& seen : probe.AllSeen()) {
      if (seen.topic == kBase + "event") events.push_back(nlohmann::json::parse(seen.payload));
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], nlohmann::json::parse(R"j({"event_type": "refused", "action": "all on", "source": "mqtt",
      "detail": "relaypanel/bench/all/set",
      "reason": "all on is refused: relays 3 and 4 are interlocked (at most one of them may be on)"})j"));
  EXPECT_EQ(events[1]["event_type"], "max_on");
  EXPECT_EQ(events[1]["source"], "max_on");

  // A pulse of an hour, cut short when the bridge is told to end.
  probe.Publish(kBase + "relay/7/pulse", "1h");
  wire += "07+//ask//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_TRUE(WaitForStates(probe, "0010001000000000")) << HeldStates(probe);
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.WaitForExit(), 0);
  wire += "07-//";
  EXPECT_EQ(board.Received(wire), wire);
  EXPECT_NE(bridge.Log().find("bench: the pulse of relay 7 cut short: the bridge ends"), std::string::npos)
      << bridge.Log();
  // The ask// of the all-on refusal never came, nor anything else.
  EXPECT_EQ(board.ReceivedNow(wire), wire);

  // A file with a fault, or a --port the file's board is not at: nothing starts.
  Bridge& other = StartBridge({"--port", "COM2", "--name", "bench"});
  EXPECT_EQ(other.WaitForExit(), 2);
  EXPECT_EQ(other.Log(), "relayctl: --port COM2 for the board bench, which " + ports.Root() +
                             "/relaypanel/boards.toml puts at COM1 (see relayctl --help)\n");
  std::ofstream(ports.Root() + "/relaypanel/boards.toml", std::ios::app) << "[board.bench.relay.17]\n";
  Bridge& broken = StartBridge({});
  EXPECT_EQ(broken.WaitForExit(), 2);
  EXPECT_EQ(broken.Log(), "relayctl: " + ports.Root() +
                              "/relaypanel/boards.toml:11: board.bench.relay.17: relays are 1 to 16\n");
  EXPECT_EQ(board.ReceivedNow(wire), wire);
}

// Discovery as Home Assistant takes it today: one device config per board,
// with the names and pulse buttons of the configuration; a button's press;
// the configs again once Home Assistant is back; and the move from the
// per-relay configs an earlier bridge left on the broker.
TEST_F(BridgeTest, HomeAssistantSeesOneDevicePerBoard) {
  relaytest::SimBoard& board = AddBoard("0000");
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\nid = \"bench-rig-1\"\n"
         "[board.bench.relay.1]\nname = \"Pump\"\n"
         "[board.bench.relay.5]\nname = \"Garage door\"\npulse = \"150ms\"\n"
         // Two scene names that come out alike as component ids.
         "[board.bench.scene.\"Movie night\"]\non = [1]\n[board.bench.scene.movie_night]\noff = [1]\n"
         "[board.bench.group.Lights]\nrelays = [2, 3]\n";
  const std::string id = "relaypanel_bench-rig-1";
  const std::string device = "homeassistant/device/" + id + "/config";
  const std::string earlier1 = "homeassistant/switch/" + id + "/relay1/config";
  const std::string earlier2 = "homeassistant/switch/" + id + "/relay2/config";
  {
    MqttProbe earlierBridge(broker.Port(), {});
    earlierBridge.Publish(earlier1, R"({"name":"Relay 1","unique_id":")" + id + R"(_relay1"})", true);
    earlierBridge.Publish(earlier2, R"({"name":"Relay 2","unique_id":")" + id + R"(_relay2"})", true);
    ASSERT_TRUE(earlierBridge.AllAcknowledged(10s));
  }
  MqttProbe ha(broker.Port(), {"homeassistant/#", "relaypanel/bench/attributes"});
  Bridge& bridge = StartBridge({"--poll", "0", "--discovery", "homeassistant"});
  ASSERT_TRUE(Online());

  // Marked for migration, replaced by the device config, then cleared.
  ASSERT_TRUE(ha.WaitFor(earlier1, "") && ha.WaitFor(earlier2, "")) << bridge.Log();
  const std::vector<MqttProbe::Seen> seen = ha.AllSeen();
  const auto at = [&](const std::string& topic, const std::string& payload, std::size_t from) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].topic == topic && seen[i].payload == payload && !seen[i].retained) return i;
    }
    return seen.size();
  };
  for (const std::string& earlier : {earlier1, earlier2}) {
    const std::size_t marked = at(earlier, R"({"migrate_discovery":true})", 0);
    ASSERT_LT(marked, seen.size()) << earlier;
    std::size_t replaced = marked;
    while (replaced < seen.size() && seen[replaced].topic != device) ++replaced;
    ASSERT_LT(replaced, seen.size()) << earlier;
    EXPECT_LT(replaced, at(earlier, "", replaced)) << earlier;
  }
  // (In one move or two: the broker may hand them over apart.)
  EXPECT_TRUE(bridge.LogSays(" of the earlier kind (homeassistant/switch/relaypanel_bench-rig-1/+/config) to the "
                             "device config homeassistant/device/relaypanel_bench-rig-1/config\n"))
      << bridge.Log();

  const nlohmann::json expected = nlohmann::json::parse(R"({
    "device": {"identifiers": ["relaypanel_bench-rig-1"], "name": "bench",
               "model": "16-channel serial relay board", "sw_version": ")" RELAYPANEL_VERSION R"("},
    "origin": {"name": "relaypanel", "sw_version": ")" RELAYPANEL_VERSION R"("},
    "availability_topic": "relaypanel/bench/available",
    "qos": 1,
    "components": {
      "relay1": {"platform": "switch", "unique_id": "relaypanel_bench-rig-1_relay1", "name": "Pump",
                 "command_topic": "relaypanel/bench/relay/1/set", "state_topic": "relaypanel/bench/relay/1",
                 "json_attributes_topic": "relaypanel/bench/attributes"},
      "relay5": {"platform": "switch", "unique_id": "relaypanel_bench-rig-1_relay5", "name": "Garage door",
                 "command_topic": "relaypanel/bench/relay/5/set", "state_topic": "relaypanel/bench/relay/5",
                 "json_attributes_topic": "relaypanel/bench/attributes"},
      "relay5_pulse_length": {"platform": "number", "unique_id": "relaypanel_bench-rig-1_relay5_pulse_length",
                              "name": "Garage door pulse length",
                              "command_topic": "relaypanel/bench/relay/5/pulse_length/set",
                              "state_topic": "relaypanel/bench/relay/5/pulse_length", "min": 10, "max": 3600000,
                              "step": 10, "mode": "box", "unit_of_measurement": "ms", "entity_category": "config"},
      "restore": {"platform": "select", "unique_id": "relaypanel_bench-rig-1_restore", "name": "After a power cut",
                  "command_topic": "relaypanel/bench/restore/set", "state_topic": "relaypanel/bench/restore",
                  "options": ["leave", "last", "off"], "entity_category": "config"},
      "relay5_pulse": {"platform": "button", "unique_id": "relaypanel_bench-rig-1_relay5_pulse",
                       "name": "Garage door pulse", "command_topic": "relaypanel/bench/relay/5/pulse",
                       "payload_press": "PRESS", "json_attributes_topic": "relaypanel/bench/attributes"},
      "relay16": {"platform": "switch", "unique_id": "relaypanel_bench-rig-1_relay16", "name": "Relay 16",
                  "command_topic": "relaypanel/bench/relay/16/set", "state_topic": "relaypanel/bench/relay/16",
                  "json_attributes_topic": "relaypanel/bench/attributes"},
      "scene_movie_night": {"platform": "scene", "unique_id": "relaypanel_bench-rig-1_scene_movie_night",
                            "name": "Movie night", "command_topic": "relaypanel/bench/scene/Movie night/set",
                            "payload_on": "PRESS"},
      "scene_movie_night_2": {"platform": "scene", "unique_id": "relaypanel_bench-rig-1_scene_movie_night_2",
                              "name": "movie_night", "command_topic": "relaypanel/bench/scene/movie_night/set",
                              "payload_on": "PRESS"},
      "group_lights": {"platform": "switch", "unique_id": "relaypanel_bench-rig-1_group_lights", "name": "Lights",
                       "command_topic": "relaypanel/bench/group/Lights/set", "state_topic": "relaypanel/bench/group/Lights",
                       "json_attributes_topic": "relaypanel/bench/attributes"},
      "events": {"platform": "event", "unique_id": "relaypanel_bench-rig-1_events", "name": "Rules",
                 "state_topic": "relaypanel/bench/event", "event_types": ["refused", "max_on"]},
      "last_answer": {"platform": "sensor", "unique_id": "relaypanel_bench-rig-1_last_answer", "name": "Last answer",
                      "state_topic": "relaypanel/bench/attributes", "value_template": "{{ value_json.last_answer }}",
                      "device_class": "timestamp", "entity_category": "diagnostic"},
      "port_device": {"platform": "sensor", "unique_id": "relaypanel_bench-rig-1_port_device", "name": "Port device",
                      "state_topic": "relaypanel/bench/attributes", "value_template": "{{ value_json.device }}",
                      "entity_category": "diagnostic"}
    }
  })");
  nlohmann::json config = nlohmann::json::parse(ha.Last(device).value_or("{}"));
  // Relays 2-4 and 6-15 are as 16 is; the written-out ones stand for them.
  for (int relay = 2; relay <= 15; ++relay) {
    if (relay == 5) continue;
    const std::string n = std::to_string(relay);
    EXPECT_EQ(config["components"]["relay" + n],
              nlohmann::json({{"platform", "switch"}, {"unique_id", id + "_relay" + n}, {"name", "Relay " + n},
                              {"command_topic", "relaypanel/bench/relay/" + n + "/set"},
                              {"state_topic", "relaypanel/bench/relay/" + n},
                              {"json_attributes_topic", "relaypanel/bench/attributes"}})) << relay;
    config["components"].erase("relay" + n);
  }
  EXPECT_EQ(config, expected) << config.dump(2);
  const auto attributes = nlohmann::json::parse(ha.Await("relaypanel/bench/attributes").value_or("{}"));
  EXPECT_EQ(attributes["port"], "COM1");
  EXPECT_EQ(attributes["device"], board.Device());
  EXPECT_EQ(attributes["last_answer"].get<std::string>().size(), std::string("2026-12-16T10:00:00Z").size());

  // The pulse button: on, then off after the configured length.
  Probe().Publish(kBase + "relay/5/pulse", "PRESS");
  EXPECT_EQ(board.Received("ask//05+//ask//05-//ask//"), "ask//05+//ask//05-//ask//");

  // Home Assistant back: the device config again (1 to 5 s later; the
  // bound here is loose, as a busy machine may be slow), then the states.
  const auto configs = [&] {
    const auto all = ha.AllSeen();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const MqttProbe::Seen& m) { return m.topic == device; }));
  };
  const std::size_t before = configs();
  ha.Publish("homeassistant/status", "online");
  EXPECT_TRUE(ha.WaitForCount(device, before + 1, 20s)) << bridge.Log();
}

// Two boards with one id would be one device to Home Assistant.
TEST_F(BridgeTest, TwoBoardsWithOneIdAreRefused) {
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.a]\nport = \"COM1\"\nid = \"rig\"\n[board.b]\nport = \"COM2\"\nid = \"rig\"\n";
  Bridge& bridge = StartBridge({"--discovery", "homeassistant"});
  EXPECT_EQ(bridge.WaitForExit(), 2);
  EXPECT_EQ(bridge.Log(), "relayctl serve: the boards a and b have one home-automation id, relaypanel_rig: give "
                          "them ids of their own (id = \"...\" in " + ports.Root() + "/relaypanel/boards.toml)\n");
}

TEST_F(BridgeTest, AKilledBridgeLeavesOfflineAndATerminatedOneSaysSoAndGivesThePortBack) {
  relaytest::SimBoard& board = AddBoard("8101");
  MqttProbe& probe = Probe();
  Bridge& killed = StartBridge({"--name", "bench", "--poll", "0"});
  ASSERT_TRUE(Online());
  killed.Signal(SIGKILL);
  EXPECT_TRUE(probe.WaitFor(kBase + "available", "offline")) << "the last will";
  // The killed bridge could not clear the port's exclusive flag. A real port
  // loses it when its last descriptor closes; the simulator keeps one of its
  // own, so it is plugged in anew.
  board.Unplug();
  board.PlugIn();
  for (const int signal : {SIGTERM, SIGINT}) {
    Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
    ASSERT_TRUE(Online());
    bridge.Signal(signal);
    EXPECT_EQ(bridge.WaitForExit(), 0) << bridge.Log();
    EXPECT_TRUE(probe.WaitFor(kBase + "available", "offline")) << signal;
    // Given back: another program may have it at once.
    relaytest::ChildIo io;
    io.stdinNull = true;
    io.stdoutPath = ports.Root() + "/status.out";
    relaytest::ChildProcess status({RELAYCTL, "status"}, Env{{"XDG_CONFIG_HOME", ports.Root()}}, io);
    EXPECT_EQ(status.WaitForExit(30s), 0) << signal;
    EXPECT_EQ(relaytest::FileText(io.stdoutPath), "1000000100000001  on: 1 8 16\n");
  }
}

TEST_F(BridgeTest, ABrokerRestartIsSurvivedAndEverythingRepublished) {
  AddBoard("8101");
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
  ASSERT_TRUE(Online());
  broker.Stop();
  broker.Start();  // nothing retained survives it
  MqttProbe probe(broker.Port(), {"relaypanel/#"});
  EXPECT_TRUE(probe.WaitFor(kBase + "available", "online", 60s)) << bridge.Log();
  EXPECT_TRUE(WaitForStates(probe, "1000000100000001")) << HeldStates(probe);
  // And it takes commands again.
  probe.Publish(kBase + "relay/2/set", "ON");
  EXPECT_TRUE(WaitForStates(probe, "1100000100000001")) << HeldStates(probe) << bridge.Log();
}

// A reconnect in the middle of a command republishes the board's last
// answer, never a state predicted from the commands sent since: here the
// broker comes back while an interlock's dead time holds the command between
// its off and its on.
TEST_F(BridgeTest, ABrokerRestartDuringACommandPublishesOnlyAnswers) {
  relaytest::SimBoard& board = AddBoard("4000");  // relay 2 on
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [1, 2]\ndead_time = \"5s\"\n";
  Bridge& bridge = StartBridge({"--poll", "0"});
  ASSERT_TRUE(Online());
  Probe().Publish(kBase + "relay/1/set", "ON");
  ASSERT_EQ(board.Received("ask//02-//"), "ask//02-//") << bridge.Log();
  broker.Stop();
  broker.Start();
  MqttProbe probe(broker.Port(), {"relaypanel/#"});
  // Back within the dead time: the board's last answer, relay 2 on.
  ASSERT_TRUE(WaitForStates(probe, "0100000000000000")) << HeldStates(probe) << bridge.Log();
  EXPECT_EQ(board.ReceivedNow("ask//02-//"), "ask//02-//") << "the dead time was over before the broker came back";
  const std::string wire = "ask//02-//01+//ask//";
  EXPECT_EQ(board.Received(wire), wire) << bridge.Log();
  EXPECT_TRUE(WaitForStates(probe, "1000000000000000")) << HeldStates(probe) << bridge.Log();
  // Never both off (what the board held during the dead time, unasked).
  std::string shown(16, '?');
  for (const MqttProbe::Seen& seen : probe.AllSeen()) {
    const std::string prefix = kBase + "relay/";
    if (!seen.topic.starts_with(prefix) || seen.topic.find('/', prefix.size()) != std::string::npos) continue;
    shown[static_cast<std::size_t>(std::stoi(seen.topic.substr(prefix.size())) - 1)] = seen.payload == "ON" ? '1' : '0';
    EXPECT_NE(shown.substr(0, 2), "00") << "relays 1 and 2 shown off together, which the board never answered";
  }
}

TEST_F(BridgeTest, AnUnpluggedBoardGoesOfflineAndComesBack) {
  relaytest::SimBoard& board = AddBoard("8101");
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();
  board.Unplug();
  EXPECT_TRUE(probe.WaitFor(kBase + "available", "offline")) << bridge.Log();
  board.PlugIn();
  EXPECT_TRUE(probe.WaitFor(kBase + "available", "online")) << bridge.Log();
  probe.Publish(kBase + "relay/4/set", "ON");
  EXPECT_TRUE(WaitForStates(probe, "1001000100000001")) << HeldStates(probe);
}

// 1,000 set messages at QoS 1, sent as fast as the broker takes them: what
// reaches the board is some of them, in order; every other one is counted
// in a line that names it as replaced by a later message for its relay, or
// as dropped; and each relay ends as its newest message said.
TEST_F(BridgeTest, AThousandMessagesAtOnceAreCarriedOutInOrderOrNamedAsDropped) {
  relaytest::SimBoard& board = AddBoard("0000");
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();

  // Relay 1 on, 2 on, ... 16 on, 1 off, ... 16 off, and again.
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    const int relay = i % 16 + 1;
    const bool on = (i / 16) % 2 == 0;
    probe.Publish(kBase + "relay/" + std::to_string(relay) + "/set", on ? "ON" : "OFF");
    sent.push_back((relay < 10 ? "0" : "") + std::to_string(relay) + (on ? "+//" : "-//"));
  }
  ASSERT_TRUE(probe.AllAcknowledged(60s));
  // Each drop and replacement is named once its burst is over; the counts
  // add up.
  const auto dropped = [&] {
    long count = 0;
    std::istringstream log(bridge.Log());
    for (std::string line; std::getline(log, line);) {
      const std::size_t at = line.find("relayctl serve: bench: ");
      if (at == std::string::npos) continue;
      if (line.find(" dropped") == std::string::npos && line.find(" replaced before") == std::string::npos) continue;
      count += std::atol(line.c_str() + at + 23);
    }
    return count;
  };
  std::vector<std::string> switched;
  for (int tries = 0; tries < 1200; ++tries) {  // two minutes at most
    const std::string wire = board.ReceivedNow();
    switched.clear();
    for (std::size_t at = 0; at + 5 <= wire.size(); at += 5) {
      if (wire.compare(at, 5, "ask//") != 0) switched.push_back(wire.substr(at, 5));
    }
    if (static_cast<long>(switched.size()) + dropped() >= 1000) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(static_cast<long>(switched.size()) + dropped(), 1000) << bridge.Log();
  // In order: each command at the board is a later message than the last.
  std::size_t next = 0;
  for (const std::string& command : switched) {
    while (next < sent.size() && sent[next] != command) ++next;
    ASSERT_LT(next, sent.size()) << "out of order: " << command;
    ++next;
  }
  // The newest messages: relays 9-16 off, then 1-8 on.
  EXPECT_TRUE(WaitForStates(probe, "1111111100000000")) << HeldStates(probe) << bridge.Log();
  std::printf("%zu of 1000 commands reached the board, %ld named as replaced or dropped\n", switched.size(), dropped());
}

// A set message left retained on the broker comes again at every start (and
// reconnect) of the bridge: it is named, never carried out; live messages
// still are.
TEST_F(BridgeTest, RetainedSetMessagesSwitchNothing) {
  relaytest::SimBoard& board = AddBoard("0000");
  MqttProbe& probe = Probe();
  probe.Publish(kBase + "relay/5/set", "ON", true);
  ASSERT_TRUE(probe.AllAcknowledged(10s));
  const std::string told = "ignored a retained set message on " + kBase + "relay/5/set";
  for (int start = 1; start <= 2; ++start) {
    Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
    ASSERT_TRUE(bridge.LogSays(told)) << bridge.Log();
    EXPECT_NE(bridge.Log().find("mosquitto_pub -r -n -t '" + kBase + "relay/5/set'"), std::string::npos);
    // A live message afterwards is carried out; relay 5 was never switched.
    const std::string live = kBase + "relay/" + std::to_string(start) + "/set";
    probe.Publish(live, "ON");
    EXPECT_TRUE(WaitForStates(probe, start == 1 ? "1000000000000000" : "1100000000000000"))
        << HeldStates(probe) << bridge.Log();
    bridge.Signal(SIGTERM);
    ASSERT_EQ(bridge.WaitForExit(), 0);
  }
  EXPECT_EQ(board.ReceivedNow().find("05+//"), std::string::npos) << board.ReceivedNow();
}

// A board that misses its first answers is asked again on a back-off of its
// own, even with polling off, and comes online.
TEST_F(BridgeTest, ABoardThatMissesItsFirstAnswersIsAskedAgain) {
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8101", "--miss", "3"});
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"});
  ASSERT_TRUE(Online());
  EXPECT_TRUE(WaitForStates(Probe(), "1000000100000001")) << bridge.Log();
  EXPECT_EQ(board.Received("ask//ask//ask//ask//"), "ask//ask//ask//ask//");
}

// A retained set message published while the bridge runs reaches it live and
// is carried out, once: after a broker restart (which keeps it) it is
// replayed as retained, and switches nothing.
TEST(BridgeRetained, ARetainedSetIsNeverCarriedOutAgainAfterAReconnect) {
  relaytest::TempPortsDir ports;
  MqttBroker broker(MqttBroker::Listeners::Plain, true);
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "0000"});
  Bridge bridge(ports, broker.Url(), {"--name", "bench", "--poll", "0"});
  {
    MqttProbe probe(broker.Port(), {"relaypanel/#"});
    ASSERT_TRUE(probe.WaitFor(kBase + "available", "online")) << bridge.Log();
    probe.Publish(kBase + "relay/5/set", "ON", true);
    ASSERT_TRUE(WaitForStates(probe, "0000100000000000")) << HeldStates(probe) << bridge.Log();
    probe.Publish(kBase + "relay/5/set", "OFF");
    ASSERT_TRUE(WaitForStates(probe, "0000000000000000")) << HeldStates(probe) << bridge.Log();
  }
  broker.Stop();
  broker.Start();  // the retained ON comes back with it
  ASSERT_TRUE(bridge.LogSays("ignored a retained set message on " + kBase + "relay/5/set")) << bridge.Log();
  MqttProbe probe(broker.Port(), {"relaypanel/#"});
  probe.Publish(kBase + "relay/2/set", "ON");
  EXPECT_TRUE(WaitForStates(probe, "0100000000000000")) << HeldStates(probe) << bridge.Log();
  const std::string wire = board.ReceivedNow();
  EXPECT_EQ(wire.find("05+//"), wire.rfind("05+//")) << "relay 5 switched on twice: " << wire;
}

// Boards take turns: a long queue for one holds no other back. B's command
// reaches B's board while most of A's queue still waits.
TEST_F(BridgeTest, BoardsTakeTurns) {
  relaytest::SimBoard& a = AddBoard("0000");
  relaytest::SimBoard& b = AddBoard("0000");
  ASSERT_TRUE(StartBridgeForTwo("a", "b"));
  MqttProbe& probe = Probe();
  constexpr int kQueued = 200;
  for (int i = 0; i < kQueued; ++i) {
    probe.Publish("relaypanel/a/relay/1/set", i % 2 == 0 ? "ON" : "OFF");
  }
  ASSERT_TRUE(probe.AllAcknowledged(30s));
  probe.Publish("relaypanel/b/relay/3/set", "ON");
  ASSERT_NE(b.Received("ask//03+//").find("03+//"), std::string::npos) << "B's command never came";
  const std::string aWire = a.ReceivedNow();
  int aCommands = 0;
  for (std::size_t at = 0; at + 5 <= aWire.size(); at += 5) aCommands += aWire.compare(at, 2, "01") == 0;
  EXPECT_LT(aCommands, kQueued / 2) << "B waited behind A's queue";
  std::printf("A had received %d of its %d commands when B got its one\n", aCommands, kQueued);
}

// The power-on policy: a board that went away with relays 1 and 5 on, and
// relay 9 switched on while it had stopped answering just before it was
// unplugged, comes back all off (as a board does after a power cut): states
// no command explains. The states asked for include relay 9.
TEST_F(BridgeTest, ABoardBackAfterItWentAwayIsRestoredAsAsked) {
  struct Case {
    std::string policy;
    std::string states;     // held on the broker at the end
    std::string afterPlug;  // switching commands the returned board gets
  };
  const Case cases[] = {
      {"leave", "0000000000000000", ""},
      {"last", "1000100010000000", "01+//05+//09+//"},
      {"off", "0000000000000000", "off//"},
  };
  relaytest::SimBoard& board = AddBoard("0000");
  MqttProbe& probe = Probe();
  for (const Case& c : cases) {
    Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0", "--restore", c.policy});
    ASSERT_TRUE(Online());
    // This bridge's own first answer, not what an earlier one left retained.
    ASSERT_TRUE(WaitForStates(probe, "0000000000000000")) << HeldStates(probe) << bridge.Log();
    probe.Publish(kBase + "relay/1/set", "ON");
    probe.Publish(kBase + "relay/5/set", "ON");
    ASSERT_TRUE(WaitForStates(probe, "1000100000000000")) << HeldStates(probe) << bridge.Log();
    ASSERT_TRUE(board.Fault(SIGUSR1));  // stalls: takes relay 9's command, leaves it unverified
    probe.Publish(kBase + "relay/9/set", "ON");
    ASSERT_TRUE(bridge.LogSays("the board does not answer")) << bridge.Log();
    board.Unplug();
    ASSERT_TRUE(probe.WaitFor(kBase + "available", "offline")) << bridge.Log();
    const std::size_t before = board.ReceivedNow().size();
    board.PlugIn();  // all off again
    ASSERT_TRUE(probe.WaitFor(kBase + "available", "online")) << bridge.Log();
    EXPECT_TRUE(WaitForStates(probe, c.states)) << c.policy << ": " << HeldStates(probe) << bridge.Log();
    std::string switched;
    const std::string wire = board.ReceivedNow().substr(before);
    for (std::size_t at = 0; at + 5 <= wire.size(); at += 5) {
      if (wire.compare(at, 5, "ask//") != 0) switched += wire.substr(at, 5);
    }
    EXPECT_EQ(switched, c.afterPlug) << c.policy << ": " << wire;
    bridge.Signal(SIGTERM);
    ASSERT_EQ(bridge.WaitForExit(), 0);
    board.Unplug();  // the next case starts from a board all off
    board.PlugIn();
  }
}

// The restore policy and a pulse's length, changed from home automation:
// held by the service (said in the log, published retained) and obeyed.
TEST_F(BridgeTest, SettingsChangedFromHomeAutomationHold) {
  relaytest::SimBoard& board = AddBoard("0000");
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Door\"\npulse = \"5s\"\n";
  Bridge& bridge = StartBridge({"--poll", "0", "--restore", "leave"});
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();
  EXPECT_TRUE(probe.WaitFor(kBase + "restore", "leave"));
  EXPECT_TRUE(probe.WaitFor(kBase + "relay/5/pulse_length", "5000"));

  probe.Publish(kBase + "restore/set", "last");
  EXPECT_TRUE(probe.WaitFor(kBase + "restore", "last"));
  EXPECT_TRUE(bridge.LogSays("bench: after a power cut now: last (from MQTT relaypanel/bench/restore/set; until the service ends)"))
      << bridge.Log();
  probe.Publish(kBase + "relay/5/pulse_length/set", "150");
  EXPECT_TRUE(probe.WaitFor(kBase + "relay/5/pulse_length", "150"));
  EXPECT_TRUE(bridge.LogSays("bench: the pulse of relay 5 (Door) now 150 ms")) << bridge.Log();
  probe.Publish(kBase + "relay/6/pulse_length/set", "150");
  EXPECT_TRUE(bridge.LogSays("dropped a message: relay 6 has no configured pulse")) << bridge.Log();

  // The pulse is the new length: off again long before the configured 5 s.
  // (Its commands only: a verifying query answered late is asked again.)
  probe.Publish(kBase + "relay/5/pulse", "PRESS");
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_EQ(board.Commands("05+//05-//"), "05+//05-//");
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 4s);

  // A power cut is answered with the new policy: the states asked for again.
  probe.Publish(kBase + "relay/3/set", "ON");
  ASSERT_TRUE(WaitForStates(probe, "0010000000000000")) << HeldStates(probe) << bridge.Log();
  ASSERT_TRUE(board.Fault(SIGUSR2));  // the power goes
  probe.Publish(kBase + "relay/8/set", "ON");
  ASSERT_TRUE(bridge.LogSays("the board does not answer")) << bridge.Log();
  ASSERT_TRUE(board.Fault(SIGUSR2));  // and comes back: all off
  EXPECT_TRUE(WaitForStates(probe, "0010000100000000")) << HeldStates(probe) << bridge.Log();
  EXPECT_TRUE(bridge.LogSays("a power cut; restored to 3 8 on")) << bridge.Log();
}

// A power cut while a command is on its way: the board comes back with its
// power-on states, which no command explains, and is restored to the states
// asked for, that command included, relay by relay (no all-on that would
// flash the relays that are to stay off).
TEST_F(BridgeTest, ABoardBackFromAPowerCutGetsTheStatesAskedFor) {
  relaytest::SimBoard& board = AddBoard("0000");
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0", "--restore", "last"});
  ASSERT_TRUE(Online());
  MqttProbe& probe = Probe();
  probe.Publish(kBase + "relay/3/set", "ON");
  probe.Publish(kBase + "relay/8/set", "ON");
  ASSERT_TRUE(WaitForStates(probe, "0010000100000000")) << HeldStates(probe) << bridge.Log();
  ASSERT_TRUE(board.Fault(SIGUSR2));  // the power goes
  probe.Publish(kBase + "relay/5/set", "ON");
  ASSERT_TRUE(bridge.LogSays("the board does not answer")) << bridge.Log();
  ASSERT_TRUE(board.Fault(SIGUSR2));  // and comes back: all off
  EXPECT_TRUE(WaitForStates(probe, "0010100100000000")) << HeldStates(probe) << bridge.Log();
  EXPECT_TRUE(bridge.LogSays("found none on, expected 3 5 8 on): a power cut; restored to 3 5 8 on")) << bridge.Log();
  const std::string wire = board.ReceivedWithNotes();
  std::string switched;
  for (std::size_t at = wire.find("[power back]"); at != std::string::npos && at + 5 <= wire.size();) {
    if (wire[at] == '[') {
      at = wire.find(']', at) + 1;
      continue;
    }
    if (wire.compare(at, 5, "ask//") != 0) switched += wire.substr(at, 5);
    at += 5;
  }
  EXPECT_EQ(switched, "03+//05+//08+//") << wire;
}

// As a service: systemd's notify protocol on a socket of the test's own.
// The status says what is amiss beside the boards and the broker: here a
// history that cannot be written (a folder where its file should be).
TEST_F(BridgeTest, TellsTheServiceManagerReadyStatusAndThatItLives) {
  AddBoard("8101");
  std::filesystem::create_directory(ports.Root() + "/history.db");
  const std::string path = ports.Root() + "/notify";
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Takes datagrams until `done` holds (true) or 20 s have passed (false).
  std::vector<std::string> said;
  const auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      pollfd p{socket, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char text[512];
      const ssize_t n = ::recv(socket, text, sizeof text, 0);
      if (n > 0) said.emplace_back(text, static_cast<std::size_t>(n));
    }
    return false;
  };
  Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0", "--history", ports.Root() + "/history.db"},
                               {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "1000000"}});
  const auto heard = [&](const std::string& text) {
    return [&said, text] { return std::find(said.begin(), said.end(), text) != said.end(); };
  };
  EXPECT_TRUE(until(heard("READY=1\nSTATUS=1 online, 0 offline; broker not connected; history failing")))
      << bridge.Log();
  EXPECT_TRUE(until(heard("STATUS=1 online, 0 offline; broker connected; history failing"))) << bridge.Log();
  // Pings at half the watchdog's time while the loop runs.
  EXPECT_TRUE(until([&] { return std::count(said.begin(), said.end(), "WATCHDOG=1") >= 3; }));
  ::close(socket);
}

// A broker whose access rules refuse the set topics: the bridge says so, and
// the board is offline (it cannot take commands), not online but deaf; it
// asks again on a back-off. Also when each subscription returns late, so
// that the broker's answer to one made again comes before its caller has
// its message id.
TEST(BridgeAccess, ARefusedSubscriptionIsSaidAndTheBoardShownOffline) {
  for (const bool late : {false, true}) {
    relaytest::TempPortsDir ports;
    MqttBroker broker(MqttBroker::Listeners::PlainRefusingSets);
    relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8101"});
    MqttProbe probe(broker.Port(), {"relaypanel/bench/available"});
    const Env preload = late ? Env{{"LD_PRELOAD", LATE_SUBSCRIBE}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}
                             : Env{};
    Bridge bridge(ports, broker.Url(), {"--name", "bench", "--poll", "0"}, preload);
    const std::string how = late ? "late subscriptions" : "subscriptions";
    EXPECT_TRUE(bridge.LogSays("the broker refused the subscription to relaypanel/bench/relay/+/set"))
        << how << "\n" << bridge.Log();
    EXPECT_TRUE(bridge.LogSays("the broker refused the subscription to relaypanel/bench/all/set"))
        << how << "\n" << bridge.Log();
    EXPECT_TRUE(probe.WaitFor("relaypanel/bench/available", "offline")) << how << "\n" << bridge.Log();
    // Asked again on a back-off, and refused again: still offline.
    EXPECT_TRUE(bridge.LogSays("trying again in 2 s")) << how << "\n" << bridge.Log();
    EXPECT_EQ(probe.Last("relaypanel/bench/available"), "offline") << how;
  }
}

// Its own wait failing, at the start or later, ends it with the reason and
// status 1 (not 3, which says a setting cannot be used).
TEST_F(BridgeTest, AFailingWaitEndsItWithTheReason) {
  AddBoard("0000");
  const std::pair<std::string, std::string> cases[] = {
      {FAILING_POLL, "relayctl serve: cannot wait for the boards and the broker: Cannot allocate memory"},
      {FAILING_SIGNALFD, "relayctl serve: cannot wait for signals: Cannot allocate memory"},
  };
  for (const auto& [library, said] : cases) {
    Bridge& bridge = StartBridge({"--name", "bench", "--poll", "0"}, relaytest::Preloaded(library));
    EXPECT_EQ(bridge.WaitForExit(), 1) << said;
    EXPECT_NE(bridge.Log().find(said), std::string::npos) << bridge.Log();
  }
}

// An interlock's dead time holds back only its own board's queue (in order):
// another board's command and a web request are carried out while it runs.
TEST_F(BridgeTest, ADeadTimeHoldsUpOnlyItsOwnBoard) {
  relaytest::SimBoard& slow = AddBoard("4000");  // relay 2 on
  relaytest::SimBoard& other = AddBoard("0000");
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.slow]\nport = \"COM1\"\n[[board.slow.interlock]]\nrelays = [1, 2]\ndead_time = \"3s\"\n"
         "[board.other]\nport = \"COM2\"\n";
  const int port = relaytest::FreeLocalPort();
  Bridge& bridge = StartBridge({"--poll", "0", "--http", "127.0.0.1:" + std::to_string(port), "--http-no-login"});
  ASSERT_TRUE(Online("slow") && Online("other"));
  for (int i = 0; i < 2000 && !relaytest::LocalPortAccepts(port); ++i) std::this_thread::sleep_for(10ms);
  MqttProbe& probe = Probe();
  probe.Publish("relaypanel/slow/relay/1/set", "ON");
  probe.Publish("relaypanel/slow/relay/3/set", "ON");
  ASSERT_EQ(slow.Received("ask//02-//"), "ask//02-//") << bridge.Log();
  probe.Publish("relaypanel/other/relay/5/set", "ON");
  EXPECT_EQ(other.Received("ask//05+//ask//"), "ask//05+//ask//") << bridge.Log();
  const relaytest::HttpResult got = relaytest::Http(port, "GET", "/api/boards/other");
  EXPECT_EQ(got.status, 200);
  // All of it while the slow board's dead time ran: its on comes after (and
  // is verified at once, the last query being over a second old), then the
  // command queued behind it.
  EXPECT_EQ(slow.ReceivedNow("ask//02-//"), "ask//02-//");
  const std::string wire = "ask//02-//01+//ask//03+//ask//";
  EXPECT_EQ(slow.Received(wire), wire) << bridge.Log();
  EXPECT_TRUE(WaitForStates(probe, "1010000000000000", "relaypanel/slow/")) << HeldStates(probe, "relaypanel/slow/");
}

TEST_F(BridgeTest, TwoBoardsOnOneBridge) {
  relaytest::SimBoard& left = AddBoard("8000");
  relaytest::SimBoard& right = AddBoard("0001");
  ASSERT_TRUE(StartBridgeForTwo("left", "right"));
  MqttProbe& probe = Probe();
  EXPECT_TRUE(WaitForStates(probe, "1000000000000000", "relaypanel/left/"));
  EXPECT_TRUE(WaitForStates(probe, "0000000000000001", "relaypanel/right/"));

  probe.Publish("relaypanel/right/relay/3/set", "ON");
  probe.Publish("relaypanel/left/relay/1/set", "OFF");
  EXPECT_EQ(right.Received("ask//03+//ask//"), "ask//03+//ask//");
  EXPECT_EQ(left.Received("ask//01-//ask//"), "ask//01-//ask//");
  EXPECT_TRUE(WaitForStates(probe, "0010000000000001", "relaypanel/right/"));
  EXPECT_TRUE(WaitForStates(probe, "0000000000000000", "relaypanel/left/"));
}

// TLS with a login: the right password gets in; a wrong one, and a broker
// certificate the system does not trust, are said plainly and tried again.
TEST(BridgeLogin, OverTlsWithAPasswordFileAndWhyNotWhenItFails) {
  relaytest::TempPortsDir ports;
  MqttBroker broker(MqttBroker::Listeners::PlainAndTlsLogin);
  relaytest::SimBoard board(RELAYBOARD_SIM, ports, 1, {"--state", "8101"});
  const std::string good = ports.Root() + "/good-password";
  const std::string bad = ports.Root() + "/bad-password";
  std::ofstream(good) << MqttBroker::kPassword << "\n";
  std::ofstream(bad) << "not it\n";
  MqttProbe probe(broker.Port(), {"relaypanel/#"});

  Bridge secure(ports, broker.TlsUrl(),
                {"--cafile", broker.CaFile(), "--username", MqttBroker::kUser, "--password-file", good,
                 "--name", "secure", "--poll", "0"});
  EXPECT_TRUE(probe.WaitFor("relaypanel/secure/available", "online")) << secure.Log();
  probe.Publish("relaypanel/secure/relay/2/set", "ON");
  EXPECT_TRUE(WaitForStates(probe, "1100000100000001", "relaypanel/secure/")) << secure.Log();

  Bridge refused(ports, broker.TlsUrl(),
                 {"--cafile", broker.CaFile(), "--username", MqttBroker::kUser, "--password-file", bad,
                  "--port", "/dev/null", "--name", "refused"});
  EXPECT_TRUE(refused.LogSays("not authorised")) << refused.Log();
  Bridge untrusted(ports, broker.TlsUrl(), {"--port", "/dev/null", "--name", "untrusted"});
  EXPECT_TRUE(untrusted.LogSays("certificate verify failed")) << untrusted.Log();
  EXPECT_FALSE(probe.Last("relaypanel/refused/available").has_value());
  EXPECT_FALSE(probe.Last("relaypanel/untrusted/available").has_value());
}

}  // namespace
