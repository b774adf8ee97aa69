// The boards' configuration file: a whole file read as written, and broken
// files each refused with one line naming the file, the line and the key.
#include "board_config.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

std::string Write(const relaytest::TempPortsDir& dir, const std::string& text) {
  const std::string path = dir.Root() + "/boards.toml";
  std::ofstream(path) << text;
  return path;
}

TEST(BoardConfig, AWholeFileIsReadAsWritten) {
  relaytest::TempPortsDir dir;
  const std::string path = Write(dir, R"([board.bench]
port = "COM1"
id = "bench-rig-1"
restore = "last"
max_on = "2h"

[board.bench.relay.1]
name = "Pump"
max_on = "30m"

[board.bench.relay.5]
name = "Garage door"
pulse = "500ms"

[[board.bench.interlock]]
relays = [3, 4]
dead_time = "200ms"

[board.garage]
port = "/dev/serial/by-id/usb-x-if00-port0"
)");
  std::string error;
  const auto config = relay::ReadConfiguration(path, error);
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(config->boards.size(), 2u);
  const relay::BoardSettings* bench = config->Board("bench");
  ASSERT_NE(bench, nullptr);
  EXPECT_EQ(bench->port, "COM1");
  EXPECT_EQ(bench->id, "bench-rig-1");
  EXPECT_EQ(bench->restore, "last");
  EXPECT_EQ(bench->maxOn, relay::Duration(2h));
  EXPECT_EQ(bench->relays[0].name, "Pump");
  EXPECT_EQ(bench->relays[0].maxOn, relay::Duration(30min));
  EXPECT_EQ(bench->relays[4].name, "Garage door");
  EXPECT_EQ(bench->relays[4].pulse, relay::Duration(500ms));
  EXPECT_EQ(bench->relays[1].name, "");
  ASSERT_EQ(bench->interlocks.size(), 1u);
  EXPECT_EQ(bench->interlocks[0].relays, (std::vector<int>{3, 4}));
  EXPECT_EQ(bench->interlocks[0].deadTime, relay::Duration(200ms));
  EXPECT_EQ(config->Board("garage")->port, "/dev/serial/by-id/usb-x-if00-port0");
  // The rules the session gets: a relay's own max_on, else the board's.
  const relay::BoardRules rules = bench->Rules();
  EXPECT_EQ(rules.maxOn[0], relay::Duration(30min));
  EXPECT_EQ(rules.maxOn[1], relay::Duration(2h));
  EXPECT_EQ(rules.pulse[4], relay::Duration(500ms));
  EXPECT_EQ(rules.pulse[0], std::nullopt);
  EXPECT_EQ(rules.GroupOf(4), &rules.interlocks[0]);
  EXPECT_EQ(rules.GroupOf(5), nullptr);
  EXPECT_EQ(config->Board("garage")->Rules().maxOn[0], std::nullopt);
  EXPECT_EQ(bench->RelayText(5), "5 (Garage door)");
  EXPECT_EQ(bench->RelayText(2), "2");

  // The board at a port: by its COM number, or by the device its path leads to.
  relay::Configuration linked;
  linked.boards.resize(2);
  linked.boards[0].port = "COM2";
  linked.boards[1].port = dir.Root() + "/by-id-link";
  std::filesystem::create_symlink(path, linked.boards[1].port);
  const std::string device = std::filesystem::canonical(path);
  EXPECT_EQ(linked.BoardFor("\\\\.\\COM2", ""), &linked.boards[0]);
  EXPECT_EQ(linked.BoardFor("COM7", device), &linked.boards[1]);
  EXPECT_EQ(linked.BoardFor("COM7", "/dev/null"), nullptr);
  EXPECT_EQ(linked.BoardFor("COM7", ""), nullptr);
  EXPECT_EQ(config->Board("none"), nullptr);

  // No file: an empty configuration, and everything works as without one.
  const auto none = relay::ReadConfiguration(dir.Root() + "/no-such.toml", error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->boards.empty());
}

TEST(BoardConfig, DurationsAndNames) {
  const std::pair<const char*, std::optional<relay::Duration>> durations[] = {
      {"500ms", 500ms}, {"2s", 2s}, {"30m", 30min}, {"2h", 2h}, {"0ms", 0ms}, {"720h", 720h},
      {"721h", std::nullopt}, {"5", std::nullopt}, {"ms", std::nullopt}, {"1.5s", std::nullopt},
      {"-1s", std::nullopt}, {" 1s", std::nullopt}, {"1 s", std::nullopt}, {"1d", std::nullopt},
      {"99999999999ms", std::nullopt}};
  for (const auto& [text, expected] : durations) EXPECT_EQ(relay::ParseDuration(text), expected) << text;
  const std::pair<const char*, bool> names[] = {
      {"Pump", true}, {"Garage door", true}, {"a-b_c 1", true}, {"12", false}, {"", false},
      {"x/y", false}, {"ü", false}, {"abcdefghijklmnopqrstuvwxyzabcdef", true},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", false}};
  for (const auto& [name, valid] : names) EXPECT_EQ(relay::ValidRelayName(name), valid) << name;
}

TEST(BoardConfig, ScenesAndGroupsNameRelaysByNumberOrName) {
  relaytest::TempPortsDir dir;
  // The scenes come in the file's order, not their names'; names stand for
  // relays whatever their case, whether the relay comes before or after.
  const std::string path = Write(dir, R"([board.bench]
port = "COM1"
[board.bench.scene.wake]
on = [16]
[board.bench.scene."Evening lights"]
on = ["garage LIGHT", 2]
off = [5]
[board.bench.group.lights]
relays = [1, "Garage light", 3]
[board.bench.relay.7]
name = "Garage light"
[[board.bench.interlock]]
relays = [3, 4]
)");
  std::string error;
  const auto config = relay::ReadConfiguration(path, error);
  ASSERT_TRUE(config) << error;
  const relay::BoardSettings& bench = config->boards.at(0);
  const std::vector<relay::Scene> scenes = {{"wake", {16}, {}}, {"Evening lights", {7, 2}, {5}}};
  EXPECT_EQ(bench.scenes, scenes);
  const std::vector<relay::RelayGroup> groups = {{"lights", {1, 7, 3}}};
  EXPECT_EQ(bench.groups, groups);
  EXPECT_EQ(bench.SceneNamed("EVENING lights"), &bench.scenes[1]);
  EXPECT_EQ(bench.SceneNamed("lights"), nullptr);
  EXPECT_EQ(bench.GroupNamed("Lights"), &bench.groups[0]);
  EXPECT_EQ(bench.GroupNamed("wake"), nullptr);
}

TEST(BoardConfig, BrokenFilesAreRefusedWithFileLineAndKey) {
  struct Case {
    std::string text;
    std::string error;  // after "PATH:"
  };
  const Case cases[] = {
      {"[board.bench]\nport = \"COM1\"\nspeed = 9600\n", "3: board.bench.speed: unknown key"},
      {"[board.bench]\nport = \"COM1\"\nmax_on = \"2 hours\"\n",
       "3: board.bench.max_on: a duration such as 500ms, 2s, 30m or 2h"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\npulse = \"0ms\"\n",
       "4: board.bench.relay.5.pulse: a length above 0, such as 500ms, 2s, 30m or 2h"},
      // The parser's own words, quoting a line end: still one line.
      {"[board.bench]\nport = \"COM1\"\nx = i\n", "3: Error while parsing floating-point: expected 'inf', saw 'i\\n'"},
      {"[board.bench]\nport = \"COM1\"\nmax_on = \"0s\"\n",
       "3: board.bench.max_on: a length above 0, such as 500ms, 2s, 30m or 2h"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.relay.17]\nname = \"x\"\n",
       "3: board.bench.relay.17: relays are 1 to 16"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.relay.1]\nname = \"Pump\"\n"
       "[board.bench.relay.2]\nname = \"PUMP\"\n",
       "6: board.bench.relay.2.name: another relay of the board has this name"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [3, 4]\n"
       "[[board.bench.interlock]]\nrelays = [4, 5]\n",
       "6: board.bench.interlock.relays: relay 4 is in two groups"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [3]\n",
       "3: board.bench.interlock.relays: a group has two relays or more"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.relay.3]\nname = \"7\"\n",
       "4: board.bench.relay.3.name: 1 to 32 letters, digits, spaces, - and _, and not a number"},
      {"[board.bench]\nid = \"x\"\n", "1: board.bench: no port (port = \"COM1\", or a device path)"},
      {"[board.bench]\nport = \"COM1\"\nrestore = \"on\"\n", "3: board.bench.restore: leave, last or off"},
      {"[board.\"a/b\"]\nport = \"COM1\"\n",
       "1: board.a/b: a board's name is letters, digits, - and _ (at most 64)"},
      {"[boards.bench]\nport = \"COM1\"\n", "1: boards: unknown key"},
      {"[board.bench]\nport = COM1\n", "2: "},  // not TOML: the parser's own words follow
      // Scenes and groups: names that clash, relays that are not there,
      // and what an interlock would always refuse.
      {"[board.bench]\nport = \"COM1\"\n[board.bench.relay.1]\nname = \"Pump\"\n"
       "[board.bench.scene.pump]\non = [2]\n",
       "5: board.bench.scene.pump: a relay, scene or group of the board has this name"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.scene.night]\noff = [1]\n"
       "[board.bench.group.Night]\nrelays = [2]\n",
       "5: board.bench.group.Night: a relay, scene or group of the board has this name"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.group.12]\nrelays = [2]\n",
       "3: board.bench.group.12: a name is 1 to 32 letters, digits, spaces, - and _, and not a number"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.scene.x]\non = [\"Fan\"]\n",
       "4: board.bench.scene.x.on: no relay of the board is named \"Fan\""},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.scene.x]\non = [17]\n",
       "4: board.bench.scene.x.on: relays are 1 to 16, or a relay's configured name"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.scene.x]\non = [1, 2]\noff = [2]\n",
       "4: board.bench.scene.x.on: relay 2 is both on and off"},  // off is read first
      {"[board.bench]\nport = \"COM1\"\n[board.bench.group.x]\nrelays = [1, 1]\n",
       "4: board.bench.group.x.relays: relay 1 is listed twice"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.scene.x]\ntoggle = [1]\n",
       "4: board.bench.scene.x.toggle: unknown key (a scene has on and off)"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.scene.x]\non = []\n",
       "3: board.bench.scene.x: a scene switches a relay at least"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [3, 4]\n"
       "[board.bench.group.both]\nrelays = [3, 4]\n",
       "5: board.bench.group.both: relays 3 and 4 are interlocked: at most one of them may be on"},
  };
  relaytest::TempPortsDir dir;
  for (const Case& c : cases) {
    const std::string path = Write(dir, c.text);
    std::string error;
    EXPECT_FALSE(relay::ReadConfiguration(path, error)) << c.text;
    EXPECT_EQ(error.substr(0, path.size() + 1 + c.error.size()), path + ":" + c.error) << c.text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
