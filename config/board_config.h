// The boards' configuration: one TOML file that names boards and relays and
// sets pulses, interlocks and time limits for every program.
//
//   [board.bench]             a board's name (letters, digits, - and _)
//   port = "COM1"             required: a COM name or a device path
//   id = "bench-rig-1"        optional stable id for home automation
//   restore = "last"          leave | last | off
//   max_on = "2h"             no relay of the board stays on longer
//   [board.bench.relay.1]     relays 1 to 16
//   name = "Pump"             1-32 letters, digits, space, - and _; not a
//                             number; unique on the board, whatever the case
//   max_on = "30m"            the board's max_on for this relay
//   pulse = "500ms"           the length of this relay's pulse
//   [[board.bench.interlock]]
//   relays = [3, 4]           at most one on at any time; a relay is in one
//                             group at most
//   dead_time = "200ms"       between one going off and another going on
//   [board.bench.scene.evening]
//   on = ["Garage light", 2]  relays switched on (numbers or configured names)
//   off = [5]                 and off, together; the others left as they are
//   [board.bench.group.lights]
//   relays = [1, 2, 3]        switched together; on when all of them are
//   [[board.bench.schedule]]  relays switched by the clock (relayctl serve)
//   relays = [1, "Pump"]      numbers or configured names
//   on = "sunset-15m"         "06:30", or sunrise/sunset with an offset;
//   off = "23:00"             both: a window (over midnight when off comes
//                             first); one alone: a single event
//   days = "mon-fri"          "daily" (the default), "sat,sun", "mon-wed,fri"
//   random = "10m"            each event moved by up to this, either way
//   [board.bench.failsafe]    relays to a safe state when control is lost
//   after = "5m"              how long without contact (1s to 30 days)
//   when = "broker"           broker: the MQTT connection lost; heartbeat:
//                             no heartbeat from a client
//   state = "off"             all off, or the relays to switch off: [1, "Pump"]
//   [location]                for sunrise and sunset, and the schedules' zone
//   latitude = 52.52          -90 to 90
//   longitude = 13.40         -180 to 180
//   timezone = "Europe/Berlin"  an IANA zone; the system's otherwise
//
// Scene and group names are written as relay names are, and no two of the
// board's relays, scenes and groups share one (whatever the case): a group
// stands where a relay may. Neither may ask what an interlock refuses.
// Durations are a whole number with ms, s, m or h. This reads and checks the
// file only; the rules themselves are the board session's.
#pragma once

#include "board_protocol.h"
#include "board_rules.h"
#include "schedule_words.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// "500ms", "2s", "30m", "2h": nothing for anything else (no sign, no
// fraction, no blank; at most 30 days).
std::optional<Duration> ParseDuration(std::string_view text);
bool ValidRelayName(std::string_view name);
// A relay name as names are compared: whatever the letter case.
std::string FoldedRelayName(std::string_view name);

struct RelaySettings {
  std::string name;  // "" when not named
  std::optional<Duration> maxOn;
  std::optional<Duration> pulse;
};

struct Scene {
  std::string name;
  std::vector<int> on;   // in the file's order
  std::vector<int> off;
  bool operator==(const Scene&) const = default;
};

struct RelayGroup {
  std::string name;
  std::vector<int> relays;  // in the file's order
  bool operator==(const RelayGroup&) const = default;
};

// The scene or group of that name in `items`, whatever its case; nothing for
// none.
template <typename Named>
const Named* NamedIn(const std::vector<Named>& items, std::string_view name) {
  for (const Named& item : items) {
    if (FoldedRelayName(item.name) == FoldedRelayName(name)) return &item;
  }
  return nullptr;
}

// One [[board.B.schedule]] entry.
struct ScheduleEntry {
  int number = 0;  // 1 for the board's first entry in the file, and so on
  std::vector<int> relays;  // in the file's order
  std::optional<DayTime> on;
  std::optional<DayTime> off;
  WeekDays days = kEveryDay;
  std::chrono::seconds random{0};  // 0 to 12 hours
  bool operator==(const ScheduleEntry&) const = default;
};

// [board.B.failsafe]: what a board is brought to when control of it is lost.
struct Failsafe {
  enum class When { Broker, Heartbeat };
  Duration after{};
  When when = When::Broker;
  std::vector<int> relays;  // switched off; empty: all sixteen
  std::size_t whenLine = 0;  // the line of its `when`, for what refuses it
  bool operator==(const Failsafe&) const = default;
};
// "broker", "heartbeat"
const char* FailsafeWhenWord(Failsafe::When when);

// [location]: where the boards are, for sun times, and the zone their
// schedules' clock times are in ("" for the system's).
struct Location {
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string timezone;
  bool operator==(const Location&) const = default;
};

struct BoardSettings {
  std::string name;
  std::string port;
  std::string id;       // "" when not set
  std::string restore;  // "", "leave", "last", "off" or "schedule" (only with a schedule)
  std::optional<Duration> maxOn;
  std::array<RelaySettings, kRelayCount> relays;  // index 0 is relay 1
  std::vector<Interlock> interlocks;
  std::vector<Scene> scenes;       // in the file's order
  std::vector<RelayGroup> groups;  // likewise
  std::vector<ScheduleEntry> schedule;  // likewise
  std::optional<Failsafe> failsafe;

  // The rules the board session enforces: each relay's max_on (its own, else
  // the board's), pulse lengths and interlocks.
  BoardRules Rules() const;
  // "5" or "5 (Garage door)".
  std::string RelayText(int relay) const;
  // The scene or group of that name, whatever its case; nothing for none.
  const Scene* SceneNamed(std::string_view sceneName) const { return NamedIn(scenes, sceneName); }
  const RelayGroup* GroupNamed(std::string_view groupName) const { return NamedIn(groups, groupName); }
};

struct Configuration {
  std::string path;
  std::vector<BoardSettings> boards;  // in the order of their names
  // history_days: how long relayctl serve keeps its history (1 to 36500).
  int historyDays = 90;
  Location location;
  // The board of that name; nothing when there is none.
  const BoardSettings* Board(std::string_view name) const;
  // The board configured at `port` (the same COM number, or the same path);
  // nothing when there is none.
  const BoardSettings* BoardAt(std::string_view port) const;
  // The board at `port`, else the one whose port is a path that leads to
  // `device` (a /dev/serial/by-id link, say); nothing when there is none.
  const BoardSettings* BoardFor(std::string_view port, const std::string& device) const;
};

// Whether two ports name one port: the same COM number ("COM3",
// "\\.\COM3"), or the same path as written.
bool SamePort(std::string_view a, std::string_view b);

// $XDG_CONFIG_HOME/relaypanel/boards.toml, else ~/.config/relaypanel/boards.toml;
// on Windows %APPDATA%\relaypanel\boards.toml where APPDATA is set.
std::string DefaultConfigurationPath();

// Reads and checks the file at `path`. A file that does not exist is an empty
// configuration. Nothing on any fault, with `error` one line:
// "FILE:LINE: KEY: what is wrong" (KEY as dotted as in the file, such as
// board.bench.relay.17); "FILE: cannot look at it: REASON" where its
// existence cannot be established (a folder on the way that may not be
// searched), "FILE: cannot read it: REASON" for a file that cannot be read,
// "FILE: a folder, not a file".
std::optional<Configuration> ReadConfiguration(const std::string& path, std::string& error);

}  // namespace relay
