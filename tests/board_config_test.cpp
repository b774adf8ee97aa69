// The boards' configuration file: a whole file read as written, and broken
// files each refused with one line naming the file, the line and the key.
#include "board_config.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// Uses the same file name on each call, so a second call in one directory replaces the first text.
// The stream is a temporary that closes at the end of its statement, which puts the text on disk
// before the path is returned to a reader.
std::string Write(const relaytest::TempPortsDir& dir, const std::string& text) {
  const std::string path = dir.Root() + "/boards.toml";
  std::ofstream(path) << text;
  return path;
}

// Follows one good file from its text through the settings to the rules derived from them, then
// checks the lookup of a board by port and the case of a missing file.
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
  // Stops the test here on failure, since everything below dereferences config; the reader's own
  // message is printed as the reason.
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(config->boards.size(), 2u);
  // Points into config, so it is good only while config lives.
  const relay::BoardSettings* bench = config->Board("bench");
  ASSERT_NE(bench, nullptr);
  EXPECT_EQ(bench->port, "COM1");
  EXPECT_EQ(bench->id, "bench-rig-1");
  EXPECT_EQ(bench->restore, "last");
  EXPECT_EQ(bench->maxOn, relay::Duration(2h));
  // The relays array counts from 0 and the file from 1: relay 1 is at index 0, relay 5 at index 4.
  EXPECT_EQ(bench->relays[0].name, "Pump");
  EXPECT_EQ(bench->relays[0].maxOn, relay::Duration(30min));
  EXPECT_EQ(bench->relays[4].name, "Garage door");
  EXPECT_EQ(bench->relays[4].pulse, relay::Duration(500ms));
  // Relay 2 has no table in the file but still has its place in the array, with an empty name.
  EXPECT_EQ(bench->relays[1].name, "");
  ASSERT_EQ(bench->interlocks.size(), 1u);
  EXPECT_EQ(bench->interlocks[0].relays, (std::vector<int>{3, 4}));
  EXPECT_EQ(bench->interlocks[0].deadTime, relay::Duration(200ms));
  EXPECT_EQ(config->Board("garage")->port, "/dev/serial/by-id/usb-x-if00-port0");
  // The rules the session gets: a relay's own max_on, else the board's.
  const relay::BoardRules rules = bench->Rules();
  EXPECT_EQ(rules.maxOn[0], relay::Duration(30min));
  // Relay 2 sets no max_on, so the board's 2h applies, while relay 1 keeps its shorter 30m.
  EXPECT_EQ(rules.maxOn[1], relay::Duration(2h));
  EXPECT_EQ(rules.pulse[4], relay::Duration(500ms));
  // Relay 1 has no pulse of its own and the board gives none, so the value stays absent rather
  // than zero.
  EXPECT_EQ(rules.pulse[0], std::nullopt);
  // GroupOf takes the relay's number, not an array index: 4 is in the group of 3 and 4, 5 is in
  // none. The result is compared by address with an element of rules, which is why rules is a
  // named object and not a temporary.
  EXPECT_EQ(rules.GroupOf(4), &rules.interlocks[0]);
  EXPECT_EQ(rules.GroupOf(5), nullptr);
  // The 2h limit belongs to bench alone; a board that sets no max_on has no limit.
  EXPECT_EQ(config->Board("garage")->Rules().maxOn[0], std::nullopt);
  // A named relay is shown as its number and name, an unnamed one as its number only.
  EXPECT_EQ(bench->RelayText(5), "5 (Garage door)");
  EXPECT_EQ(bench->RelayText(2), "2");

  // The board at a port: by its COM number, or by the device its path leads to.
  relay::Configuration linked;
  // Sized before any address is taken, because the lookups below are compared with pointers to
  // these elements.
  linked.boards.resize(2);
  linked.boards[0].port = "COM2";
  linked.boards[1].port = dir.Root() + "/by-id-link";
  // The configuration file stands in for a device here: the lookup needs a link that leads to an
  // existing path, not a real serial port.
  std::filesystem::create_symlink(path, linked.boards[1].port);
  // Resolves links in the temporary directory's own path as well, so that both sides name the same
  // final file.
  const std::string device = std::filesystem::canonical(path);
  // The escaped literal is \\.\COM2, the Windows device form of the name. It has to match the
  // plain COM2 of the settings, even with no device path to go by.
  EXPECT_EQ(linked.BoardFor("\\\\.\\COM2", ""), &linked.boards[0]);
  // No board is configured as COM7, so only the device behind the link can find this one.
  EXPECT_EQ(linked.BoardFor("COM7", device), &linked.boards[1]);
  EXPECT_EQ(linked.BoardFor("COM7", "/dev/null"), nullptr);
  // An empty device path must not match a board whose port is a path.
  EXPECT_EQ(linked.BoardFor("COM7", ""), nullptr);
  EXPECT_EQ(config->Board("none"), nullptr);

  // No file: an empty configuration, and everything works as without one.
  const auto none = relay::ReadConfiguration(dir.Root() + "/no-such.toml", error);
  // A missing file yields a value and not a failure, unlike the broken files in the last test.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->boards.empty());
}

// Covers the two small parsers on their own, mostly at their limits.
TEST(BoardConfig, DurationsAndNames) {
  // The longest length taken is 720h, so 721h is refused, and so is 99999999999ms, which is over
  // 27000 hours. Zero parses here; keys that need a length above 0, such as pulse, refuse it
  // themselves. A number needs its unit, with no sign, fraction or space.
  const std::pair<const char*, std::optional<relay::Duration>> durations[] = {
      {"500ms", 500ms}, {"2s", 2s}, {"30m", 30min}, {"2h", 2h}, {"0ms", 0ms}, {"720h", 720h},
      {"721h", std::nullopt}, {"5", std::nullopt}, {"ms", std::nullopt}, {"1.5s", std::nullopt},
      {"-1s", std::nullopt}, {" 1s", std::nullopt}, {"1 s", std::nullopt}, {"1d", std::nullopt},
      {"99999999999ms", std::nullopt}};
  for (const auto& [text, expected] : durations) EXPECT_EQ(relay::ParseDuration(text), expected) << text;
  // A bare number such as 12 is refused because relays are also named by number. The last two
  // names have 32 and 33 characters, one on each side of the limit.
  const std::pair<const char*, bool> names[] = {
      {"Pump", true}, {"Garage door", true}, {"a-b_c 1", true}, {"12", false}, {"", false},
      {"x/y", false}, {"ü", false}, {"abcdefghijklmnopqrstuvwxyzabcdef", true},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", false}};
  for (const auto& [name, valid] : names) EXPECT_EQ(relay::ValidRelayName(name), valid) << name;
}

// Scenes and groups may name relays that are defined further down, so names can be resolved only
// once the relay tables are known.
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
  // "garage LIGHT" becomes 7, and the relays stay in the order they were listed: 7 before 2. The
  // braces hold the name, the relays to switch on and those to switch off.
  const std::vector<relay::Scene> scenes = {{"wake", {16}, {}}, {"Evening lights", {7, 2}, {5}}};
  EXPECT_EQ(bench.scenes, scenes);
  // The name in the middle of the list turns into 7 without moving: 1, 7, 3.
  const std::vector<relay::RelayGroup> groups = {{"lights", {1, 7, 3}}};
  EXPECT_EQ(bench.groups, groups);
  // Lookup ignores case, while the stored name keeps the spelling of the file.
  EXPECT_EQ(bench.SceneNamed("EVENING lights"), &bench.scenes[1]);
  // "lights" is a group, so the search for a scene must not find it; the search for a group
  // likewise misses "wake".
  EXPECT_EQ(bench.SceneNamed("lights"), nullptr);
  EXPECT_EQ(bench.GroupNamed("Lights"), &bench.groups[0]);
  EXPECT_EQ(bench.GroupNamed("wake"), nullptr);
}

// Reads the settings that depend on each other: sunset and sunrise need the location, and restore
// = "schedule" needs a schedule entry.
TEST(BoardConfig, SchedulesFailsafeAndLocation) {
  relaytest::TempPortsDir dir;
  const std::string path = Write(dir, R"([board.bench]
port = "COM1"
restore = "schedule"
[board.bench.relay.2]
name = "Garage light"
[[board.bench.schedule]]
relays = [1, "Garage light"]
on = "sunset-15m"
off = "23:00"
days = "mon-fri"
random = "10m"
[[board.bench.schedule]]
relays = [5]
off = "sunrise+1h"
days = "Sat,sun"
[board.bench.failsafe]
after = "5m"
when = "heartbeat"
state = [1, "Garage light"]
[location]
latitude = 52.52
longitude = 13
timezone = "Europe/Berlin"
)");
  std::string error;
  const auto config = relay::ReadConfiguration(path, error);
  ASSERT_TRUE(config) << error;
  // The longitude is written as the integer 13 and must be accepted like a number with a fraction.
  EXPECT_EQ(config->location, (relay::Location{52.52, 13.0, "Europe/Berlin"}));
  const relay::BoardSettings& board = config->boards.at(0);
  EXPECT_EQ(board.restore, "schedule");
  ASSERT_EQ(board.schedule.size(), 2U);
  // The offset is signed: 15 minutes before sunset is -15min. For a clock time the same field
  // counts from midnight, so 23:00 is 23h.
  const relay::DayTime sunset{relay::DayTime::Base::Sunset, -15min};
  const relay::DayTime late{relay::DayTime::Base::Clock, 23h};
  const relay::DayTime rise{relay::DayTime::Base::Sunrise, 1h};
  // Monday is bit 0, so mon-fri is 1+2+4+8+16 = 0x1f. The name "Garage light" has become relay 2,
  // and random = "10m" is 600s.
  EXPECT_EQ(board.schedule[0], (relay::ScheduleEntry{1, {1, 2}, sunset, late, 0x1f, 600s}));
  // Without an on time that field is empty, and without random the spread is 0s. Saturday and
  // Sunday are bits 5 and 6, 0x20+0x40 = 0x60, whatever the case of the words.
  EXPECT_EQ(board.schedule[1], (relay::ScheduleEntry{2, {5}, std::nullopt, rise, 0x60, 0s}));
  // The failsafe resolves relay names as schedules do, so its state holds 1 and 2.
  EXPECT_EQ(board.failsafe, (relay::Failsafe{5min, relay::Failsafe::When::Heartbeat, {1, 2}, 18}));
}

// Checks times and days in both directions: from text to value, and from the value back to its
// usual spelling.
TEST(BoardConfig, ScheduleWords) {
  // A refused text has no value to write back, so its written field is left empty and is not
  // compared.
  struct TimeCase {
    const char* text;
    std::optional<relay::DayTime> time;
    const char* written;  // back as text
  };
  using B = relay::DayTime::Base;
  // The hour needs two digits and ends at 23:59, so 6:30 and 24:00 are both refused. Offsets are
  // whole seconds, which rules out 500ms. An offset of 90s is written back in seconds, as it is
  // not a whole number of minutes.
  const TimeCase times[] = {
      {"06:30", relay::DayTime{B::Clock, 6h + 30min}, "06:30"},
      {"00:00", relay::DayTime{B::Clock, 0s}, "00:00"},
      {"23:59", relay::DayTime{B::Clock, 23h + 59min}, "23:59"},
      {"sunrise", relay::DayTime{B::Sunrise, 0s}, "sunrise"},
      {"sunset-15m", relay::DayTime{B::Sunset, -15min}, "sunset-15m"},
      {"sunrise+90s", relay::DayTime{B::Sunrise, 90s}, "sunrise+90s"},
      {"sunset+2h", relay::DayTime{B::Sunset, 2h}, "sunset+2h"},
      {"24:00", std::nullopt, ""}, {"6:30", std::nullopt, ""}, {"06:60", std::nullopt, ""},
      {"sunset-", std::nullopt, ""}, {"sunset 15m", std::nullopt, ""}, {"sunset+500ms", std::nullopt, ""},
      {"noon", std::nullopt, ""}, {"", std::nullopt, ""},
  };
  for (const TimeCase& c : times) {
    EXPECT_EQ(relay::ParseDayTime(c.text), c.time) << c.text;
    // Guards the dereference below, which would be undefined for a refused text.
    if (c.time) {
      EXPECT_EQ(relay::DayTimeText(*c.time), c.written);
    }
  }
  struct DaysCase {
    const char* text;
    std::optional<relay::WeekDays> days;  // Monday bit 0
    const char* written;
  };
  // Different spellings of the same days come back as one: mon-sun as daily. A range may run past
  // Sunday: fri-mon is 0x10+0x20+0x40+0x01 = 0x71, written from Monday on as mon,fri-sun. Three
  // days in a row get a dash, while the pair sat,sun keeps its comma.
  const DaysCase days[] = {
      {"daily", 0x7f, "daily"},   {"mon-sun", 0x7f, "daily"},      {"mon-fri", 0x1f, "mon-fri"},
      {"sat,sun", 0x60, "sat,sun"}, {"mon-wed,fri", 0x17, "mon-wed,fri"}, {"fri-mon", 0x71, "mon,fri-sun"},
      {"TUE", 0x02, "tue"},       {"mon,", std::nullopt, ""},      {"weekdays", std::nullopt, ""},
      {"", std::nullopt, ""},     {"mon--fri", std::nullopt, ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the text names the
  // row.
  for (const DaysCase& c : days) {
    EXPECT_EQ(relay::ParseWeekDays(c.text), c.days) << c.text;
    if (c.days) {
      EXPECT_EQ(relay::WeekDaysText(*c.days), c.written) << c.text;
    }
  }
}

// Each text has one fault the reader must report, with the place and wording that the user will
// see.
TEST(BoardConfig, BrokenFilesAreRefusedWithFileLineAndKey) {
  struct Case {
    std::string text;
    std::string error;  // after "PATH:"
  };
  const Case cases[] = {
      {"[board.bench]\nport = \"COM1\"\nspeed = 9600\n", "3: board.bench.speed: unknown key"},
      // A control character would reach the log and the terminal as it is.
      {"[board.bench]\nport = \"/dev/tty\\u001b[2J\"\n", "2: board.bench.port: a COM name or a device path"},
      {"[board.bench]\nport = \"COM1\\nCOM2\"\n", "2: board.bench.port: a COM name or a device path"},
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
      {"[board.bench]\nport = \"COM1\"\nrestore = \"on\"\n", "3: board.bench.restore: leave, last, off or schedule"},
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
      // Schedules, the failsafe and the location.
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\non = \"25:00\"\n",
       "5: board.bench.schedule.on: a time such as 06:30, sunrise, or sunset-15m (offsets up to 12h)"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\non = \"sunset-13h\"\n",
       "5: board.bench.schedule.on: a time such as 06:30, sunrise, or sunset-15m (offsets up to 12h)"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\noff = \"sunrise+10m\"\n",
       "5: board.bench.schedule.off: sunrise and sunset need latitude and longitude in [location]"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\non = \"06:00\"\ndays = \"mon-fry\"\n",
       "6: board.bench.schedule.days: days such as daily, mon-fri, sat,sun or mon-wed,fri"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\n",
       "3: board.bench.schedule: an entry has on, off or both"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\non = \"06:00\"\n",
       "3: board.bench.schedule.relays: an entry has relays = [...]"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\non = \"06:00\"\nrandom = \"13h\"\n",
       "6: board.bench.schedule.random: whole seconds up to 12h, such as 10m"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.schedule]]\nrelays = [1]\non = \"06:00\"\nevery = 2\n",
       "6: board.bench.schedule.every: unknown key"},
      {"[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [3, 4]\n"
       "[[board.bench.schedule]]\nrelays = [3, 4]\non = \"06:00\"\n",
       "5: board.bench.schedule: relays 3 and 4 are interlocked: at most one of them may be on"},
      {"[board.bench]\nport = \"COM1\"\nrestore = \"schedule\"\n",
       "3: board.bench.restore: schedule needs a [[board.bench.schedule]] entry"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.failsafe]\nafter = \"5m\"\nwhen = \"wifi\"\n",
       "5: board.bench.failsafe.when: broker or heartbeat"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.failsafe]\nwhen = \"broker\"\n",
       "3: board.bench.failsafe.after: how long without contact, such as 5m"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.failsafe]\nafter = \"5m\"\nwhen = \"broker\"\nstate = \"on\"\n",
       "6: board.bench.failsafe.state: \"off\" (all off), or the relays to switch off"},
      {"[board.bench]\nport = \"COM1\"\n[board.bench.failsafe]\nafter = \"500ms\"\nwhen = \"broker\"\n",
       "4: board.bench.failsafe.after: 1s at least"},
      {"[location]\nlatitude = 91.0\nlongitude = 0\n", "2: location.latitude: degrees, -90 to 90"},
      {"[location]\nlatitude = 52.5\n", "1: location: latitude and longitude go together"},
      {"[location]\ntimezone = \"Europe/Atlantis\"\n",
       "2: location.timezone: no such time zone in the system's database (an IANA name such as Europe/Berlin)"},
      {"[location]\naltitude = 30\n", "2: location.altitude: unknown key"},
  };
  // One directory serves all cases, since each Write replaces the file of the case before.
  relaytest::TempPortsDir dir;
  for (const Case& c : cases) {
    const std::string path = Write(dir, c.text);
    // Fresh for each case, so a message left by the previous one cannot satisfy the checks.
    std::string error;
    EXPECT_FALSE(relay::ReadConfiguration(path, error)) << c.text;
    // Compares only the start of the message, as long as the path, the colon and the expected text
    // together. That is why "2: " is enough where the parser's own words follow. If the message is
    // shorter, substr returns what there is and the comparison fails with both texts shown.
    EXPECT_EQ(error.substr(0, path.size() + 1 + c.error.size()), path + ":" + c.error) << c.text;
    // Looks through the whole message, also past the compared start. A quoted line end must appear
    // as a backslash and an n, never as a real line break.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
