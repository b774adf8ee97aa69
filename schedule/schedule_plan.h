// A board's schedule worked out in time: when each entry's events fall (in
// the location's zone, with the sun's times and each day's random moves),
// which of them switch a relay, what the schedule says a relay should be at
// an instant, and what comes next. Pure: every answer is for the instant
// it is given, so a clock set anew needs nothing recomputed.
//
// A clock time that does not exist on a day (the spring change) happens at
// the change; one that happens twice (the autumn change) happens the first
// time. A window whose off comes before its on ends the next day. A window's
// off does not switch a relay that another window of it holds on then.
#pragma once

#include "board_config.h"

#include <date/tz.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace schedule {

using Instant = std::chrono::sys_seconds;

struct Event {
  Instant at;
  int entry = 0;  // the entry's number on its board
  bool on = false;
  std::vector<int> relays;  // those it switches
  // The range its random move may put it in (both `at` without one).
  Instant earliest;
  Instant latest;
  bool operator==(const Event&) const = default;
};

struct NextEvent {
  Instant at;
  bool on = false;
  int entry = 0;
  bool operator==(const NextEvent&) const = default;
};

// The zone for clock times: `name` ("Europe/Berlin"), else $TZ where it
// names a zone, else the system's. Nothing with `error` for an unknown name.
const date::time_zone* ZoneNamed(const std::string& name, std::string& error);

// The instant of a local time: at the change when the time does not exist
// that day, the first when it happens twice.
Instant ToInstant(const date::time_zone* zone, date::local_seconds local);

class Planner {
 public:
  // `seed` draws each day's random moves: the same seed, the same moves.
  Planner(std::vector<relay::ScheduleEntry> entries, relay::Location location, const date::time_zone* zone,
          std::uint64_t seed);

  bool Empty() const { return entries_.empty(); }
  const date::time_zone* Zone() const { return zone_; }
  // The relays some entry switches.
  std::array<bool, relay::kRelayCount> Scheduled() const;

  // The events that switch, in time order, in (after, upTo]: one per entry,
  // instant and action, with the relays it switches.
  std::vector<Event> Due(Instant after, Instant upTo) const;
  // What the schedule says each relay should be at `when`: as its last event
  // at or before then (up to eight days back); nothing for a relay without.
  std::array<std::optional<bool>, relay::kRelayCount> StateAt(Instant when) const;
  // Each relay's next event after `when` (up to eight days ahead).
  std::array<std::optional<NextEvent>, relay::kRelayCount> NextAfter(Instant when) const;
  // The first event after `when`; nothing within eight days.
  std::optional<Instant> NextInstant(Instant when) const;
  // The entries' events skipped on a local day because the sun does not
  // rise or set there: "entry 2: no sunset on 2026-06-21 (the sun stays up)".
  std::vector<std::string> SkippedOn(date::local_days day) const;

 private:
  struct Window;
  // Every entry's events of the local days [first, last], each relay's own
  // (so that a window's off held by another window can be left out).
  std::vector<Event> EventsOf(date::local_days first, date::local_days last) const;
  std::optional<Instant> Resolve(const relay::DayTime& time, date::local_days day) const;
  std::chrono::seconds Move(const relay::ScheduleEntry& entry, date::local_days day, bool on) const;

  std::vector<relay::ScheduleEntry> entries_;
  relay::Location location_;
  const date::time_zone* zone_;
  std::uint64_t seed_;
};

}  // namespace schedule
