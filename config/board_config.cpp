/*
 * Reads the TOML file of boards into a Configuration and answers questions about it.
 * ReadConfiguration looks at the file first, parses it, and hands the tree to Reader, whose static
 * methods turn its tables into settings. They share what is passed along: the board being filled
 * and its set of taken names. The first wrong value ends the reading by throwing a Fault, which
 * Read turns into one error text. Order matters: location comes before the boards, and a board's
 * relays and interlocks before its scenes, groups, schedule and failsafe.
 */
#include "board_config.h"

#include "board_names.h"
#include "port_names.h"
#include "relay_words.h"

#include <toml++/toml.h>
#ifndef _WIN32
#include <date/tz.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace relay {

// A whole number directly followed by ms, s, m or h, up to 30 days. For "90m" digits is 2 and
// factor 60000; 90 is within 2592000000 / 60000 = 43200, so the result is 5400000 ms. Zero passes
// here, and LengthOf turns it away where a length is needed.
std::optional<Duration> ParseDuration(std::string_view text) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  // digits is 0 when no number leads, as in "-5s" or "ms", and npos when the text is empty or has
  // no unit. Ten digits at most keep std::stoll from overflowing and throwing.
  if (digits == 0 || digits == std::string_view::npos || digits > 10) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  long long factor = 0;
  if (unit == "ms") factor = 1;
  if (unit == "s") factor = 1000;
  if (unit == "m") factor = 60'000;
  if (unit == "h") factor = 3'600'000;
  if (factor == 0) return std::nullopt;
  const long long count = std::stoll(std::string(text.substr(0, digits)));
  constexpr long long kLongest = 30LL * 24 * 3'600'000;
  // Compared by division, so the product below cannot overflow: "720h" is the longest in hours,
  // "721h" is refused.
  if (count > kLongest / factor) return std::nullopt;
  return Duration(count * factor);
}

// A name of digits alone is refused, so that it cannot be confused with a relay's number: "Pump 2"
// can be a name, "2" cannot.
bool ValidRelayName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return NameCharacter(c) || c == ' ';
  });
  const bool number = name.find_first_not_of("0123456789") == std::string_view::npos;
  return allowed && !number;
}

std::string FoldedRelayName(std::string_view name) {
  std::string folded(name);
  // std::tolower is undefined for most negative values, which a plain char above 0x7f can be,
  // hence the unsigned char parameter.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

bool SamePort(std::string_view a, std::string_view b) {
  const std::optional<int> number = ParsePortNumber(a);
  // The test of number matters: two different texts without a port number both give nothing, and
  // comparing those would make them the same port.
  return a == b || (number && number == ParsePortNumber(b));
}

// The pointer is into boards, here and in BoardFor and Board: it holds while the Configuration
// lives and its boards are not changed. Of several matches the first wins.
const BoardSettings* Configuration::BoardAt(std::string_view port) const {
  for (const BoardSettings& board : boards) {
    if (SamePort(port, board.port)) return &board;
  }
  return nullptr;
}

BoardRules BoardSettings::Rules() const {
  BoardRules rules;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    // A relay's own limit replaces the board's even when it is longer: with 2h on the board and 6h
    // on the relay, 6h holds. Relays without one take the board's, if there is any. Pulses have no
    // such fallback.
    rules.maxOn[i] = relays[i].maxOn ? relays[i].maxOn : maxOn;
    rules.pulse[i] = relays[i].pulse;
  }
  rules.interlocks = interlocks;
  return rules;
}

// relay counts from 1, and the caller must keep it within 1 to kRelayCount. Relay 3 named Pump
// gives "3 (Pump)", unnamed just "3".
std::string BoardSettings::RelayText(int relay) const {
  const std::string& relayName = relays[static_cast<std::size_t>(relay - 1)].name;
  return std::to_string(relay) + (relayName.empty() ? "" : " (" + relayName + ")");
}

// Tries the port as written first, then the device behind it, so a board configured by a link is
// found under the device the link leads to. device must have its links resolved already, since it
// is compared as it is.
const BoardSettings* Configuration::BoardFor(std::string_view port, const std::string& device) const {
  if (const BoardSettings* board = BoardAt(port)) return board;
  // canonical gives an empty path when it fails, as for an unplugged board; an empty device would
  // equal that and match a board that is not there.
  if (device.empty()) return nullptr;
  for (const BoardSettings& board : boards) {
    std::error_code error;
    if (IsDevicePath(board.port) && std::filesystem::canonical(board.port, error) == device) return &board;
  }
  return nullptr;
}

// Matches the name exactly, case included, unlike the names of relays.
const BoardSettings* Configuration::Board(std::string_view name) const {
  for (const BoardSettings& board : boards) {
    if (board.name == name) return &board;
  }
  return nullptr;
}

std::string DefaultConfigurationPath() {
#ifdef _WIN32
  // Where Windows programs keep a user's settings.
  const char* appData = std::getenv("APPDATA");
  if (appData != nullptr && appData[0] != '\0') return std::string(appData) + "\\relaypanel\\boards.toml";
#endif
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over, as the XDG base directory specification asks.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/relaypanel/boards.toml";
  const char* home = std::getenv("HOME");
  // Without HOME the path starts at the root, as /.config/relaypanel/boards.toml, rather than
  // failing.
  return std::string(home != nullptr ? home : "") + "/.config/relaypanel/boards.toml";
}

// Gives the same words that ReadFailsafe accepts for "when", so the two must change together.
const char* FailsafeWhenWord(Failsafe::When when) { return when == Failsafe::When::Broker ? "broker" : "heartbeat"; }

namespace {

// Whether the system's time zone database has a zone of that name. Windows
// builds take the name as written (their relayctl computes no schedule).
bool KnownZone(const std::string& name) {
#ifdef _WIN32
  return !name.empty();
#else
  try {
    // locate_zone throws for a name it does not know, so the catch is the usual way to false.
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

// A fault found in the file: where, and what.
struct Fault {
  std::size_t line;
  std::string key;
  std::string what;
};

std::size_t LineOf(const toml::node& node) { return node.source().begin.line; }

// Walks the parsed tree, passing each node along with its dotted key, which serves the messages.
// Unknown keys are faults, so that a misspelt max_on or interlock cannot silently leave a relay
// without its limit.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  std::optional<Configuration> Read(const toml::table& root, std::string& error) {
    Configuration config;
    config.path = path_;
    try {
      // Before the boards, whose sun times need it.
      if (const toml::node* location = root.get("location")) config.location = ReadLocation(*location);
      for (const auto& [key, node] : root) {
        if (key.str() == "location") continue;
        if (key.str() == "history_days") {
          const std::optional<std::int64_t> days = node.value<std::int64_t>();
          // value() may convert other types, so is_integer insists on a number written as one:
          // 90.0 is refused.
          if (!node.is_integer() || !days || *days < 1 || *days > 36500) {
            Throw(node, "history_days", "a number of days, 1 to 36500");
          }
          config.historyDays = static_cast<int>(*days);
          continue;
        }
        if (key.str() != "board") Throw(node, std::string(key.str()), "unknown key");
        const toml::table* boards = node.as_table();
        if (boards == nullptr) Throw(node, "board", "a table of boards, [board.NAME]");
        // The parser's tables iterate by key, so the boards come out in name order, not the
        // file's.
        for (const auto& [name, board] : *boards) {
          config.boards.push_back(ReadBoard(std::string(name.str()), board, config.location));
        }
      }
    } catch (const Fault& fault) {
      // Gives, say, "boards.toml:12: board.lab.port: a COM name or a device path".
      error = path_ + ":" + std::to_string(fault.line) + ": " + fault.key + ": " + fault.what;
      return std::nullopt;
    }
    return config;
  }

 private:
  // Being [[noreturn]], it lets callers use a pointer or an optional right after the check that
  // throws, without an else.
  [[noreturn]] static void Throw(const toml::node& node, std::string key, std::string what) {
    // Caught in Read alone. Fault is no std::exception, so a handler for those lets it pass: the
    // reading methods must run inside Read's try.
    throw Fault{LineOf(node), std::move(key), std::move(what)};
  }

  static std::string Text(const toml::node& node, const std::string& key) {
    const auto* text = node.as_string();
    if (text == nullptr) Throw(node, key, "a text in quotes");
    return text->get();
  }

  // Lets zero through, which dead_time and random may be; max_on, pulse and after go through
  // LengthOf instead.
  static Duration DurationOf(const toml::node& node, const std::string& key) {
    const auto duration = ParseDuration(Text(node, key));
    if (!duration) Throw(node, key, "a duration such as 500ms, 2s, 30m or 2h");
    return *duration;
  }
  // A pulse or a time limit of nothing would switch a relay off as it goes on.
  static Duration LengthOf(const toml::node& node, const std::string& key) {
    const Duration length = DurationOf(node, key);
    if (length.count() == 0) Throw(node, key, "a length above 0, such as 500ms, 2s, 30m or 2h");
    return length;
  }

  static double Degrees(const toml::node& node, const std::string& key, double limit) {
    const std::optional<double> value = node.value<double>();
    // Whole degrees do as well, 52 like 52.5; the type test keeps out values of other kinds that
    // value<double>() might convert.
    if (!value || (!node.is_floating_point() && !node.is_integer()) || *value < -limit || *value > limit) {
      Throw(node, key, "degrees, -" + std::to_string(static_cast<int>(limit)) + " to " +
                           std::to_string(static_cast<int>(limit)));
    }
    return *value;
  }

  static Location ReadLocation(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) Throw(node, "location", "a table, [location]");
    Location location;
    for (const auto& [keyName, value] : *table) {
      const std::string key(keyName.str());
      const std::string full = "location." + key;
      if (key == "latitude") {
        location.latitude = Degrees(value, full, 90);
      } else if (key == "longitude") {
        location.longitude = Degrees(value, full, 180);
      } else if (key == "timezone") {
        location.timezone = Text(value, full);
        if (!KnownZone(location.timezone)) {
          Throw(value, full, "no such time zone in the system's database (an IANA name such as Europe/Berlin)");
        }
      } else {
        Throw(value, full, "unknown key");
      }
    }
    // Either both or neither, so that DayTimeOf can test latitude alone. A time zone without
    // coordinates is accepted.
    if (location.latitude.has_value() != location.longitude.has_value()) {
      Throw(node, "location", "latitude and longitude go together");
    }
    return location;
  }

  static DayTime DayTimeOf(const toml::node& node, const std::string& key, const Location& location) {
    const std::optional<DayTime> time = ParseDayTime(Text(node, key));
    if (!time) Throw(node, key, "a time such as 06:30, sunrise, or sunset-15m (offsets up to 12h)");
    // A clock time needs no place. "sunrise-30m" without coordinates is a fault here, at its own
    // line, rather than an entry whose time cannot be worked out.
    if (time->base != DayTime::Base::Clock && !location.latitude) {
      Throw(node, key, "sunrise and sunset need latitude and longitude in [location]");
    }
    return *time;
  }

  // Appends the entries in the file's order. Relay names and rules are taken from board, so its
  // relays and interlocks must have been read.
  static void ReadSchedule(const toml::node& node, const std::string& at, BoardSettings& board,
                           const Location& location) {
    const toml::array* entries = node.as_array();
    if (entries == nullptr) Throw(node, at, "entries, [[" + at + "]]");
    for (const toml::node& item : *entries) {
      const toml::table* table = item.as_table();
      if (table == nullptr) Throw(item, at, "an entry, [[" + at + "]]");
      ScheduleEntry entry;
      // Counts from 1: the first entry finds the schedule empty and gets 1.
      entry.number = static_cast<int>(board.schedule.size()) + 1;
      bool relaysGiven = false;
      for (const auto& [keyName, value] : *table) {
        const std::string key(keyName.str());
        const std::string full = at + "." + key;
        if (key == "relays") {
          entry.relays = RelayList(value, full, board);
          if (entry.relays.empty()) Throw(value, full, "a relay at least, such as [1, \"Pump\"]");
          relaysGiven = true;
        } else if (key == "on") {
          entry.on = DayTimeOf(value, full, location);
        } else if (key == "off") {
          entry.off = DayTimeOf(value, full, location);
        } else if (key == "days") {
          const std::optional<WeekDays> days = ParseWeekDays(Text(value, full));
          if (!days) Throw(value, full, "days such as daily, mon-fri, sat,sun or mon-wed,fri");
          entry.days = *days;
        } else if (key == "random") {
          const Duration random = DurationOf(value, full);
          // The count is in milliseconds: "1500ms" leaves 500 over and is refused, "2000ms" is 2
          // seconds, so the cast below loses nothing. "0s" is accepted.
          if (random > std::chrono::hours(12) || random.count() % 1000 != 0) {
            Throw(value, full, "whole seconds up to 12h, such as 10m");
          }
          entry.random = std::chrono::duration_cast<std::chrono::seconds>(random);
        } else {
          Throw(value, full, "unknown key");
        }
      }
      if (!relaysGiven) Throw(item, at + ".relays", "an entry has relays = [...]");
      if (!entry.on && !entry.off) Throw(item, at, "an entry has on, off or both");
      // An entry's relays go on together, so they are checked as one request. With off alone there
      // is no switching on to check.
      if (entry.on) {
        std::vector<std::pair<int, bool>> on;
        for (const int relay : entry.relays) on.emplace_back(relay, true);
        CheckRules(board, on, item, at);
      }
      board.schedule.push_back(std::move(entry));
    }
  }

  static void ReadFailsafe(const toml::node& node, const std::string& at, BoardSettings& board) {
    const toml::table* table = node.as_table();
    if (table == nullptr) Throw(node, at, "a table, [" + at + "]");
    Failsafe failsafe;
    bool afterGiven = false;
    bool whenGiven = false;
    for (const auto& [keyName, value] : *table) {
      const std::string key(keyName.str());
      const std::string full = at + "." + key;
      if (key == "after") {
        failsafe.after = LengthOf(value, full);
        // LengthOf has refused 0 already; this also refuses lengths such as 500ms.
        if (failsafe.after < std::chrono::seconds(1)) Throw(value, full, "1s at least");
        afterGiven = true;
      } else if (key == "when") {
        const std::string when = Text(value, full);
        if (when != "broker" && when != "heartbeat") Throw(value, full, "broker or heartbeat");
        failsafe.when = when == "broker" ? Failsafe::When::Broker : Failsafe::When::Heartbeat;
        failsafe.whenLine = LineOf(value);
        whenGiven = true;
      } else if (key == "state") {
        if (value.is_string()) {
          // "off" leaves failsafe.relays empty, as does leaving state out, and empty stands for
          // all relays. Hence the fault below for an empty list, which would otherwise mean all of
          // them too.
          if (Text(value, full) != "off") Throw(value, full, "\"off\" (all off), or the relays to switch off: [1, \"Pump\"]");
        } else {
          failsafe.relays = RelayList(value, full, board);
          if (failsafe.relays.empty()) Throw(value, full, "a relay at least, or \"off\" for all");
        }
      } else {
        Throw(value, full, "unknown key");
      }
    }
    if (!afterGiven) Throw(node, at + ".after", "how long without contact, such as 5m");
    if (!whenGiven) Throw(node, at + ".when", "broker or heartbeat");
    board.failsafe = failsafe;
  }

  static BoardSettings ReadBoard(const std::string& name, const toml::node& node, const Location& location) {
    const std::string at = "board." + name;
    if (!ValidBoardName(name)) Throw(node, at, "a board's name is letters, digits, - and _ (at most 64)");
    const toml::table* table = node.as_table();
    if (table == nullptr) Throw(node, at, "a table, [" + at + "]");
    BoardSettings board;
    board.name = name;
    // Scenes and groups name relays by their names, and are checked against
    // the interlocks: they are read once the rest of the board is.
    for (const auto& [keyName, value] : *table) {
      const std::string key(keyName.str());
      const std::string full = at + "." + key;
      // Passed over, not refused: these are read below, once relays and interlocks are complete. A
      // new key that names relays belongs both here and there.
      if (key == "scene" || key == "group" || key == "schedule" || key == "failsafe") {
        continue;
      } else if (key == "port") {
        board.port = Text(value, full);
        // Control characters (ESC, a line end) would reach the log and the
        // terminal as they are: no port's name has them.
        const bool control = std::any_of(board.port.begin(), board.port.end(),
                                         [](unsigned char c) { return c < 0x20 || c == 0x7f; });
        if (board.port.empty() || control) Throw(value, full, "a COM name or a device path");
      } else if (key == "id") {
        board.id = Text(value, full);
        if (!ValidBoardName(board.id)) Throw(value, full, "letters, digits, - and _ (at most 64)");
      } else if (key == "restore") {
        board.restore = Text(value, full);
        if (board.restore != "leave" && board.restore != "last" && board.restore != "off" &&
            board.restore != "schedule") {
          Throw(value, full, "leave, last, off or schedule");
        }
      } else if (key == "max_on") {
        board.maxOn = LengthOf(value, full);
      } else if (key == "relay") {
        ReadRelays(value, full, board);
      } else if (key == "interlock") {
        ReadInterlocks(value, full, board);
      } else {
        Throw(value, full, "unknown key");
      }
    }
    // Reached with an empty port when the key is missing, since an empty value was refused above.
    if (board.port.empty()) Throw(node, at, "no port (port = \"COM1\", or a device path)");
    // ReadRelays has refused doubles among the relays. The set then goes through the scenes and
    // after them the groups, so a name that a scene and a group share is reported at the group.
    std::set<std::string> names;  // the relays', scenes' and groups', folded
    for (const RelaySettings& relay : board.relays) {
      if (!relay.name.empty()) names.insert(FoldedRelayName(relay.name));
    }
    if (const toml::node* scenes = table->get("scene")) ReadScenes(*scenes, at + ".scene", board, names);
    if (const toml::node* groups = table->get("group")) ReadGroups(*groups, at + ".group", board, names);
    if (const toml::node* schedule = table->get("schedule")) ReadSchedule(*schedule, at + ".schedule", board, location);
    if (const toml::node* failsafe = table->get("failsafe")) ReadFailsafe(*failsafe, at + ".failsafe", board);
    // The node is there when the word came from the file, so the default of restore must not be
    // "schedule".
    if (board.restore == "schedule" && board.schedule.empty()) {
      Throw(*table->get("restore"), at + ".restore", "schedule needs a [[" + at + ".schedule]] entry");
    }
    return board;
  }

  // The name of a scene or group: as a relay's, and not one the board has.
  static void TakeName(const std::string& name, const toml::node& node, const std::string& at,
                       std::set<std::string>& names) {
    if (!ValidRelayName(name)) Throw(node, at, "a name is 1 to 32 letters, digits, spaces, - and _, and not a number");
    // insert fails for a name already taken, whatever its case: a scene "pump" clashes with a
    // relay "Pump".
    if (!names.insert(FoldedRelayName(name)).second) {
      Throw(node, at, "a relay, scene or group of the board has this name");
    }
  }

  // [3, "Pump"]: relays by number or configured name, each once.
  static std::vector<int> RelayList(const toml::node& node, const std::string& at, const BoardSettings& board) {
    const toml::array* list = node.as_array();
    if (list == nullptr) Throw(node, at, "a list of relays, such as [1, \"Pump\"]");
    std::vector<int> relays;
    for (const toml::node& item : *list) {
      std::optional<int> relay;
      if (const auto* number = item.as_integer()) {
        // A number out of range leaves relay empty, and the shared fault below reports it, as it
        // does items that are neither number nor text.
        if (number->get() >= 1 && number->get() <= kRelayCount) relay = static_cast<int>(number->get());
      } else if (const auto* text = item.as_string()) {
        for (int r = 1; r <= kRelayCount && !relay; ++r) {
          const std::string& relayName = board.relays[static_cast<std::size_t>(r - 1)].name;
          // An unnamed relay's name is ""; without the empty test an item "" would match the first
          // of them.
          if (!relayName.empty() && FoldedRelayName(relayName) == FoldedRelayName(text->get())) relay = r;
        }
        if (!relay) Throw(item, at, "no relay of the board is named \"" + text->get() + "\"");
      }
      if (!relay) Throw(item, at, "relays are 1 to 16, or a relay's configured name");
      // Compared once names are resolved, so [1, "Pump"] with relay 1 named Pump is refused as
      // well.
      if (std::find(relays.begin(), relays.end(), *relay) != relays.end()) {
        Throw(item, at, "relay " + std::to_string(*relay) + " is listed twice");
      }
      relays.push_back(*relay);
    }
    return relays;
  }

  // What the board's interlocks refuse of a scene or group, whatever the
  // board holds: it could never be carried out.
  static void CheckRules(const BoardSettings& board, const std::vector<std::pair<int, bool>>& relays,
                         const toml::node& node, const std::string& at) {
    // Refusal gives the reason, or an empty text when the rules allow the request. It gets the
    // rules and the request but no relay states, so board.interlocks must be filled by now.
    const std::string refusal = Refusal(board.Rules(), SwitchRequest::Relays(relays));
    if (!refusal.empty()) Throw(node, at, refusal);
  }

  // A table's entries in the file's order (the parser keeps them by name).
  static std::vector<std::pair<std::string, const toml::node*>> InFileOrder(const toml::table& table) {
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, value] : table) entries.emplace_back(std::string(key.str()), &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const toml::source_position& x = a.second->source().begin;
      const toml::source_position& y = b.second->source().begin;
      // The column decides between entries on one line, as in an inline table: scene = { a =
      // {...}, b = {...} }.
      return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
  }

  // [AT.NAME] tables in the file's order, each named as a relay is: `read`
  // with its name, its dotted key and its table.
  template <typename Read>
  static void ForEachNamed(const toml::node& node, const std::string& at, std::set<std::string>& names,
                           const Read& read) {
    const toml::table* tables = node.as_table();
    if (tables == nullptr) Throw(node, at, "tables, [" + at + ".NAME]");
    for (const auto& [name, entry] : InFileOrder(*tables)) {
      const std::string full = at + "." + name;
      // The name is taken before the table is read, so a clash is reported ahead of faults inside
      // it.
      TakeName(name, *entry, full, names);
      const toml::table* table = entry->as_table();
      if (table == nullptr) Throw(*entry, full, "a table, [" + full + "]");
      read(name, full, *entry, *table);
    }
  }

  static void ReadScenes(const toml::node& node, const std::string& at, BoardSettings& board,
                         std::set<std::string>& names) {
    ForEachNamed(node, at, names, [&](const std::string& name, const std::string& full, const toml::node& value,
                                      const toml::table& table) {
      Scene scene{name, {}, {}};
      std::vector<std::pair<int, bool>> relays;
      for (const auto& [keyName, list] : table) {
        const std::string key(keyName.str());
        if (key != "on" && key != "off") Throw(list, full + "." + key, "unknown key (a scene has on and off)");
        for (const int relay : RelayList(list, full + "." + key, board)) {
          // RelayList has refused doubles within one list, so a match here comes from the other.
          // Tables iterate by key, so off is read first and the fault is reported at on.
          const bool twice = std::any_of(relays.begin(), relays.end(), [&](const auto& r) { return r.first == relay; });
          if (twice) Throw(list, full + "." + key, "relay " + std::to_string(relay) + " is both on and off");
          relays.emplace_back(relay, key == "on");
          (key == "on" ? scene.on : scene.off).push_back(relay);
        }
      }
      if (relays.empty()) Throw(value, full, "a scene switches a relay at least (on = [...], off = [...])");
      CheckRules(board, relays, value, full);
      board.scenes.push_back(std::move(scene));
    });
  }

  static void ReadGroups(const toml::node& node, const std::string& at, BoardSettings& board,
                         std::set<std::string>& names) {
    ForEachNamed(node, at, names, [&](const std::string& name, const std::string& full, const toml::node& value,
                                      const toml::table& table) {
      RelayGroup group{name, {}};
      for (const auto& [keyName, list] : table) {
        const std::string key(keyName.str());
        if (key != "relays") Throw(list, full + "." + key, "unknown key (a group has relays)");
        group.relays = RelayList(list, full + ".relays", board);
      }
      // Covers both an empty list and a group without the key.
      if (group.relays.empty()) Throw(value, full + ".relays", "a group has a relay at least (relays = [1, 2])");
      std::vector<std::pair<int, bool>> on;
      // The group is checked as if all its relays were switched on at once.
      for (const int relay : group.relays) on.emplace_back(relay, true);
      CheckRules(board, on, value, full);
      board.groups.push_back(std::move(group));
    });
  }

  static void ReadRelays(const toml::node& node, const std::string& at, BoardSettings& board) {
    const toml::table* relays = node.as_table();
    if (relays == nullptr) Throw(node, at, "tables of relays, [" + at + ".N]");
    // Apart from the set in ReadBoard, which is filled after this returns: a double is found here
    // while the fault can still point at the name's line.
    std::set<std::string> names;  // folded to lower case
    for (const auto& [numberText, value] : *relays) {
      const std::string number(numberText.str());
      const std::string full = at + "." + number;
      const std::optional<int> relayNumber = ParseRelayNumber(number);
      if (!relayNumber) Throw(value, full, "relays are 1 to 16");
      const toml::table* table = value.as_table();
      if (table == nullptr) Throw(value, full, "a table, [" + full + "]");
      // Slot N - 1 holds relay N: [board.lab.relay.3] fills relays[2]. Relays the file leaves out
      // keep their defaults.
      RelaySettings& relay = board.relays[static_cast<std::size_t>(*relayNumber - 1)];
      for (const auto& [keyName, setting] : *table) {
        const std::string key(keyName.str());
        const std::string where = full + "." + key;
        if (key == "name") {
          relay.name = Text(setting, where);
          if (!ValidRelayName(relay.name)) {
            Throw(setting, where, "1 to 32 letters, digits, spaces, - and _, and not a number");
          }
          if (!names.insert(FoldedRelayName(relay.name)).second) {
            Throw(setting, where, "another relay of the board has this name");
          }
        } else if (key == "max_on") {
          relay.maxOn = LengthOf(setting, where);
        } else if (key == "pulse") {
          relay.pulse = LengthOf(setting, where);
        } else {
          Throw(setting, where, "unknown key");
        }
      }
    }
  }

  // Takes relays by number, not by name: ReadBoard's loop goes by key, so interlock comes before
  // relay and the names are not known yet.
  static void ReadInterlocks(const toml::node& node, const std::string& at, BoardSettings& board) {
    const toml::array* groups = node.as_array();
    if (groups == nullptr) Throw(node, at, "groups, [[" + at + "]]");
    std::set<int> grouped;
    for (const toml::node& group : *groups) {
      const toml::table* table = group.as_table();
      if (table == nullptr) Throw(group, at, "a group, [[" + at + "]]");
      Interlock interlock;
      for (const auto& [keyName, value] : *table) {
        const std::string key(keyName.str());
        const std::string full = at + "." + key;
        if (key == "relays") {
          const toml::array* relays = value.as_array();
          if (relays == nullptr) Throw(value, full, "a list of relays, such as [3, 4]");
          for (const toml::node& relay : *relays) {
            const auto* number = relay.as_integer();
            if (number == nullptr || number->get() < 1 || number->get() > kRelayCount) {
              Throw(relay, full, "relays are 1 to 16");
            }
            const int n = static_cast<int>(number->get());
            // grouped spans the board's interlocks, so a relay is in one at most: with [3, 4]
            // read, [4, 5] is refused at 4. A number given twice in one list is caught too.
            if (!grouped.insert(n).second) Throw(relay, full, "relay " + std::to_string(n) + " is in two groups");
            interlock.relays.push_back(n);
          }
        } else if (key == "dead_time") {
          // DurationOf, not LengthOf: a dead time of 0 is accepted.
          interlock.deadTime = DurationOf(value, full);
        } else {
          Throw(value, full, "unknown key");
        }
      }
      // Also the fault for a group without the relays key, whose list stayed empty.
      if (interlock.relays.size() < 2) Throw(group, at + ".relays", "a group has two relays or more");
      board.interlocks.push_back(std::move(interlock));
    }
  }

  std::string path_;
};

}  // namespace

namespace {
// The parser's description may quote the character it stopped at, a line
// end among them: the message stays one line.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      // The cast keeps bytes above 0x7f, as in UTF-8 text, from looking negative and becoming '?'.
      line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
  }
  return line;
}
}  // namespace

std::optional<Configuration> ReadConfiguration(const std::string& path, std::string& error) {
  // Only a file that is not there is an empty configuration: one that cannot
  // be looked at or read (a folder on the way that may not be searched)
  // would otherwise silently mean no interlocks and no time limits.
  std::error_code looked;
  const std::filesystem::file_status status = std::filesystem::status(path, looked);
  // Tested before looked, which may be set for a missing file too.
  if (status.type() == std::filesystem::file_type::not_found) return Configuration{path, {}, 90, {}};
  if (looked) {
    error = path + ": cannot look at it: " + looked.message();
    return std::nullopt;
  }
  // fopen can open a folder for reading on some systems, so the attempt below would not catch one.
  if (std::filesystem::is_directory(status)) {
    error = path + ": a folder, not a file";
    return std::nullopt;
  }
  // Opened just to learn the system's reason from errno, and closed at once; parse_file opens the
  // file again.
  if (std::FILE* file = std::fopen(path.c_str(), "r"); file != nullptr) {
    std::fclose(file);
  } else {
    error = path + ": cannot read it: " + std::strerror(errno);
    return std::nullopt;
  }
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& parse) {
    error = path + ":" + std::to_string(parse.source().begin.line) + ": " + OneLine(parse.description());
    return std::nullopt;
  }
  return Reader(path).Read(root, error);
}

}  // namespace relay
