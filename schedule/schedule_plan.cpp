/*
 * Works out when relays switch from schedule entries of clock and sun times. EventsOf turns a
 * range of local days into sorted events, and the public queries filter or replay that list for
 * what is due, the present state or what comes next. Nothing is remembered between calls: the
 * random moves are computed from the seed, the entry and the day, so separate queries agree on the
 * same times.
 */
#include "schedule_plan.h"

#include "sun_times.h"

#include <algorithm>
#include <cstdlib>

namespace schedule {

namespace {

using std::chrono::seconds;

// More than a week, so an entry for one weekday is still met: asked on a Monday before its time,
// StateAt finds last Monday's event 7 days back.
constexpr int kLookBackDays = 8;
// Likewise forwards: a weekly event that has just passed comes again in 7 days.
constexpr int kLookAheadDays = 8;

// splitmix64: a well-mixed number from a few small ones.
std::uint64_t Mixed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

unsigned MondayBased(date::local_days day) {
  // c_encoding counts from Sunday as 0: Sunday gives (0 + 6) % 7 = 6, Monday (1 + 6) % 7 = 0.
  return (date::weekday(day).c_encoding() + 6) % 7;
}

}  // namespace

// A configured name comes first, then TZ, then the system's zone. A configured name that is not
// found is an error, while a TZ that is not found falls through to the system's zone. On failure
// the result is null and `error` is set.
const date::time_zone* ZoneNamed(const std::string& name, std::string& error) {
  try {
    if (!name.empty()) return date::locate_zone(name);
    if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
      const std::string_view zone = tz[0] == ':' ? tz + 1 : tz;
      try {
        return date::locate_zone(zone);
      } catch (const std::exception&) {
        // A POSIX rule ("CET-1CEST") or a path: the system's zone below.
      }
    }
    return date::current_zone();
  } catch (const std::exception& e) {
    error = name.empty() ? std::string("cannot tell the system's time zone: ") + e.what()
                         : "no time zone " + name + " in the system's database";
    return nullptr;
  }
}

Instant ToInstant(const date::time_zone* zone, date::local_seconds local) {
  const date::local_info info = zone->get_info(local);
  // A local time skipped when clocks go forward becomes the instant of the change: 02:30 in a gap
  // from 02:00 to 03:00 gives 03:00. A time that occurs twice takes the first offset, so the
  // earlier of the two.
  if (info.result == date::local_info::nonexistent) return info.first.end;
  return Instant(local.time_since_epoch() - info.first.offset);
}

// A window with its random moves applied; off is at least a second after on. `entry` points into
// entries_.
struct Planner::Window {
  Instant on;
  Instant off;
  Instant nominalOn;  // before the random move
  Instant nominalOff;
  const relay::ScheduleEntry* entry;
};

Planner::Planner(std::vector<relay::ScheduleEntry> entries, relay::Location location, const date::time_zone* zone,
                 std::uint64_t seed)
    : entries_(std::move(entries)), location_(std::move(location)), zone_(zone), seed_(seed) {}

std::array<bool, relay::kRelayCount> Planner::Scheduled() const {
  std::array<bool, relay::kRelayCount> scheduled{};
  for (const relay::ScheduleEntry& entry : entries_) {
    for (const int relay : entry.relays) scheduled[static_cast<std::size_t>(relay - 1)] = true;
  }
  return scheduled;
}

// Empty only for a sunrise or sunset that does not happen that day. A clock time is added to local
// midnight before conversion, so 08:00 stays 08:00 on days when the clocks change; a sun time's
// offset is added to the instant itself.
std::optional<Instant> Planner::Resolve(const relay::DayTime& time, date::local_days day) const {
  if (time.base == relay::DayTime::Base::Clock) return ToInstant(zone_, date::local_seconds(day) + time.at);
  const SunDay sun = SunTimes(date::year_month_day(date::sys_days(day.time_since_epoch())),
                              location_.latitude.value_or(0), location_.longitude.value_or(0));
  const std::optional<Instant>& at = time.base == relay::DayTime::Base::Sunrise ? sun.rise : sun.set;
  if (!at) return std::nullopt;
  return *at + time.at;
}

seconds Planner::Move(const relay::ScheduleEntry& entry, date::local_days day, bool on) const {
  if (entry.random.count() == 0) return seconds(0);
  const auto dayNumber = static_cast<std::uint64_t>(day.time_since_epoch().count());
  // On and off draw separately: entry 3 mixes 7 for its on and 6 for its off.
  const std::uint64_t drawn = Mixed(seed_ ^ Mixed(static_cast<std::uint64_t>(entry.number) * 2 + (on ? 1 : 0)) ^
                                    Mixed(dayNumber + 0x5151));
  const auto span = static_cast<std::uint64_t>(entry.random.count()) * 2 + 1;
  // With random 600 the span is 1201, so the remainder 0 to 1200 becomes -600 to 600. The cast
  // comes before the subtraction, which would wrap if unsigned.
  return seconds(static_cast<long long>(drawn % span) - entry.random.count());
}

// The result may hold events outside first to last, because of the extra days; callers must filter
// by time.
std::vector<Event> Planner::EventsOf(date::local_days first, date::local_days last) const {
  std::vector<Window> windows;
  std::vector<Event> events;
  const auto add = [&](const relay::ScheduleEntry& entry, Instant at, Instant nominal, bool on,
                       std::vector<int> relays) {
    events.push_back({at, entry.number, on, std::move(relays), nominal - entry.random, nominal + entry.random});
  };
  // A day either side, for windows that reach into the range.
  for (date::local_days day = first - date::days(1); day <= last + date::days(1); day += date::days(1)) {
    for (const relay::ScheduleEntry& entry : entries_) {
      if (!relay::OnWeekDay(entry.days, MondayBased(day))) continue;
      if (entry.on && entry.off) {
        const std::optional<Instant> on = Resolve(*entry.on, day);
        std::optional<Instant> off = Resolve(*entry.off, day);
        // An off at or before the on belongs to the next day: 22:00 to 06:00 runs overnight, and
        // equal clock times run to the same time next day. The nominal times are compared, before
        // any random move.
        if (on && off && *off <= *on) off = Resolve(*entry.off, day + date::days(1));
        // If either end is missing the whole window is dropped, so no on is left without its off.
        if (!on || !off) continue;
        const Instant movedOn = *on + Move(entry, day, true);
        // Moves can cross: on 20:00 moved to 20:10 and off 20:05 moved to 19:55 give an off at
        // 20:10:01.
        const Instant movedOff = std::max(*off + Move(entry, day, false), movedOn + seconds(1));
        windows.push_back({movedOn, movedOff, *on, *off, &entry});
      } else {
        const bool on = entry.on.has_value();
        // An entry with one time makes no window, so its off applies even while another entry's
        // window is open.
        if (const std::optional<Instant> at = Resolve(on ? *entry.on : *entry.off, day)) {
          add(entry, *at + Move(entry, day, on), *at, on, entry.relays);
        }
      }
    }
  }
  for (const Window& window : windows) {
    add(*window.entry, window.on, window.nominalOn, true, window.entry->relays);
    std::vector<int> off;
    for (const int relay : window.entry->relays) {
      // With windows 18:00-22:00 and 20:00-23:00 on one relay, the off at 22:00 leaves it out and
      // 23:00 switches it off. Windows that end at the same instant do not hold each other, so the
      // off is not lost. This needs all windows collected first.
      const bool held = std::any_of(windows.begin(), windows.end(), [&](const Window& other) {
        const auto& relays = other.entry->relays;
        return &other != &window && other.on <= window.off && window.off < other.off &&
               std::find(relays.begin(), relays.end(), relay) != relays.end();
      });
      if (!held) off.push_back(relay);
    }
    if (!off.empty()) add(*window.entry, window.off, window.nominalOff, false, std::move(off));
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.at != b.at) return a.at < b.at;
    if (a.on != b.on) return !a.on;  // offs first: an on at the same instant wins
    return a.entry < b.entry;
  });
  return events;
}

namespace {
date::local_days LocalDay(const date::time_zone* zone, Instant at) {
  return date::floor<date::days>(zone->to_local(at));
}
}  // namespace

// After is excluded and upTo included, so a caller that continues from its last upTo does not get
// an event on the boundary twice.
std::vector<Event> Planner::Due(Instant after, Instant upTo) const {
  std::vector<Event> due;
  if (upTo <= after) return due;
  for (Event& event : EventsOf(LocalDay(zone_, after), LocalDay(zone_, upTo))) {
    if (event.at > after && event.at <= upTo) due.push_back(std::move(event));
  }
  return due;
}

// Replays events in order, so the last one up to and including `when` decides. A relay without one
// stays empty, which is not the same as off.
std::array<std::optional<bool>, relay::kRelayCount> Planner::StateAt(Instant when) const {
  std::array<std::optional<bool>, relay::kRelayCount> state;
  const date::local_days today = LocalDay(zone_, when);
  for (const Event& event : EventsOf(today - date::days(kLookBackDays), today)) {
    if (event.at > when) break;
    for (const int relay : event.relays) state[static_cast<std::size_t>(relay - 1)] = event.on;
  }
  return state;
}

std::array<std::optional<NextEvent>, relay::kRelayCount> Planner::NextAfter(Instant when) const {
  std::array<std::optional<NextEvent>, relay::kRelayCount> next;
  const date::local_days today = LocalDay(zone_, when);
  for (const Event& event : EventsOf(today, today + date::days(kLookAheadDays))) {
    if (event.at <= when) continue;
    for (const int relay : event.relays) {
      auto& slot = next[static_cast<std::size_t>(relay - 1)];
      // Events are sorted, so the first one met for a relay is its next.
      if (!slot) slot = NextEvent{event.at, event.on, event.entry};
    }
  }
  return next;
}

// The earliest event of any relay, or nothing if none falls within the days looked ahead.
std::optional<Instant> Planner::NextInstant(Instant when) const {
  const date::local_days today = LocalDay(zone_, when);
  for (const Event& event : EventsOf(today, today + date::days(kLookAheadDays))) {
    if (event.at > when) return event.at;
  }
  return std::nullopt;
}

std::vector<std::string> Planner::SkippedOn(date::local_days day) const {
  std::vector<std::string> skipped;
  for (const relay::ScheduleEntry& entry : entries_) {
    if (!relay::OnWeekDay(entry.days, MondayBased(day))) continue;
    for (const std::optional<relay::DayTime>& time : {entry.on, entry.off}) {
      if (!time || time->base == relay::DayTime::Base::Clock || Resolve(*time, day)) continue;
      const bool rise = time->base == relay::DayTime::Base::Sunrise;
      // Computed again because Resolve tells only that the time is missing, not whether the sun
      // stays up or down.
      const SunDay sun = SunTimes(date::year_month_day(date::sys_days(day.time_since_epoch())),
                                  location_.latitude.value_or(0), location_.longitude.value_or(0));
      skipped.push_back("entry " + std::to_string(entry.number) + ": no " + (rise ? "sunrise" : "sunset") + " on " +
                        date::format("%F", day) + (sun.polarDay ? " (the sun stays up)" : " (the sun stays down)"));
    }
  }
  return skipped;
}

}  // namespace schedule
