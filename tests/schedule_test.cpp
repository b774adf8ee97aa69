// Schedules worked out for given instants: local times across both clock
// changes of a year in two zones, windows over midnight and overlapping,
// days of the week, random moves within their bounds, the sun's times
// against published tables, and days the sun does not rise or set.
#include "schedule_plan.h"
#include "sun_times.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace {

using namespace std::chrono_literals;
using schedule::Instant;

// "2026-03-29T01:00:00Z" as an instant.
Instant Utc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s), 6) << text;
  const date::sys_days day{date::year(y) / mo / d};
  return Instant(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// "2026-03-29 02:30" as a local time.
date::local_seconds Local(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << text;
  return date::local_days{date::year(y) / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi);
}

std::string Text(Instant at) { return date::format("%FT%TZ", at); }

relay::DayTime Clock(std::chrono::minutes at) { return {relay::DayTime::Base::Clock, at}; }

TEST(Schedule, LocalTimesAcrossTheClockChanges) {
  struct Case {
    const char* zone;
    const char* local;  // "2026-03-29 02:30"
    const char* instant;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2026-07-01 12:00", "2026-07-01T10:00:00Z"},
      {"Europe/Berlin", "2026-01-15 12:00", "2026-01-15T11:00:00Z"},
      // 02:00 to 03:00 does not exist: at the change, 03:00 CEST.
      {"Europe/Berlin", "2026-03-29 02:30", "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", "2026-03-29 03:00", "2026-03-29T01:00:00Z"},
      // 02:00 to 03:00 happens twice: the first time, still CEST.
      {"Europe/Berlin", "2026-10-25 02:30", "2026-10-25T00:30:00Z"},
      {"Europe/Berlin", "2026-10-25 03:00", "2026-10-25T02:00:00Z"},
      {"America/New_York", "2026-03-08 02:30", "2026-03-08T07:00:00Z"},
      {"America/New_York", "2026-11-01 01:30", "2026-11-01T05:30:00Z"},
      {"America/New_York", "2026-11-01 02:00", "2026-11-01T07:00:00Z"},
      {"America/New_York", "2026-01-15 06:30", "2026-01-15T11:30:00Z"},
  };
  for (const Case& c : cases) {
    const date::local_seconds local = Local(c.local);
    std::string error;
    const date::time_zone* zone = schedule::ZoneNamed(c.zone, error);
    ASSERT_NE(zone, nullptr) << error;
    EXPECT_EQ(Text(schedule::ToInstant(zone, local)), c.instant) << c.zone << " " << c.local;
  }
  std::string error;
  EXPECT_EQ(schedule::ZoneNamed("Mars/Olympus", error), nullptr);
  EXPECT_EQ(error, "no time zone Mars/Olympus in the system's database");
}

// Entries of one board in Europe/Berlin:
//  1: relay 1, 22:00 to 06:00 (over midnight), daily
//  2: relay 2, on at 07:00, mon-fri
//  3: relay 3, 18:00 to 23:00; 4: relay 3, 20:00 to 22:00 (inside 3's)
//  5: relay 4, 02:30 to 03:30 (the hour of the clock changes)
std::vector<relay::ScheduleEntry> BerlinEntries() {
  return {
      {1, {1}, Clock(22h), Clock(6h), relay::kEveryDay, 0s},
      {2, {2}, Clock(7h), std::nullopt, 0x1f, 0s},
      {3, {3}, Clock(18h), Clock(23h), relay::kEveryDay, 0s},
      {4, {3}, Clock(20h), Clock(22h), relay::kEveryDay, 0s},
      {5, {4}, Clock(2h + 30min), Clock(3h + 30min), relay::kEveryDay, 0s},
  };
}

schedule::Planner BerlinPlanner(std::vector<relay::ScheduleEntry> entries = BerlinEntries()) {
  std::string error;
  return schedule::Planner(std::move(entries), {}, schedule::ZoneNamed("Europe/Berlin", error), 7);
}

// "2026-12-18T17:00:00Z 3 on 3": the instant, the entry, the action, the relays.
std::vector<std::string> Lines(const std::vector<schedule::Event>& events) {
  std::vector<std::string> lines;
  for (const schedule::Event& event : events) {
    std::string line = Text(event.at) + " " + std::to_string(event.entry) + (event.on ? " on" : " off");
    for (const int relay : event.relays) line += " " + std::to_string(relay);
    lines.push_back(line);
  }
  return lines;
}

TEST(Schedule, WindowsDaysAndOverlaps) {
  const schedule::Planner planner = BerlinPlanner();
  // Friday noon to Saturday noon, in winter (CET, UTC+1). Entry 4's off at
  // 22:00 is inside entry 3's window: relay 3 stays on until 23:00. Entry 2
  // does not run on Saturday.
  EXPECT_EQ(Lines(planner.Due(Utc("2026-12-18T12:00:00Z"), Utc("2026-12-19T12:00:00Z"))),
            (std::vector<std::string>{
                "2026-12-18T17:00:00Z 3 on 3", "2026-12-18T19:00:00Z 4 on 3", "2026-12-18T21:00:00Z 1 on 1",
                "2026-12-18T22:00:00Z 3 off 3", "2026-12-19T01:30:00Z 5 on 4", "2026-12-19T02:30:00Z 5 off 4",
                "2026-12-19T05:00:00Z 1 off 1"}));
  // The bounds: after, up to and including.
  EXPECT_EQ(Lines(planner.Due(Utc("2026-12-18T17:00:00Z"), Utc("2026-12-18T19:00:00Z"))),
            (std::vector<std::string>{"2026-12-18T19:00:00Z 4 on 3"}));
  // Friday 22:30 local: 1 in its window, 2 since 07:00, 3 in both, 4 off
  // since 03:30; the others have no schedule.
  const auto state = planner.StateAt(Utc("2026-12-18T21:30:00Z"));
  const std::array<std::optional<bool>, 16> expected{true, true, true, false};
  EXPECT_EQ(state, expected);
  // At 23:00 local on the dot the window has ended.
  EXPECT_EQ(planner.StateAt(Utc("2026-12-18T22:00:00Z"))[2], false);
  // Saturday noon: what comes next for each.
  const auto next = planner.NextAfter(Utc("2026-12-19T11:00:00Z"));
  ASSERT_TRUE(next[0] && next[1] && next[2] && next[3]);
  EXPECT_FALSE(next[4]);
  EXPECT_EQ(*next[0], (schedule::NextEvent{Utc("2026-12-19T21:00:00Z"), true, 1}));
  EXPECT_EQ(*next[1], (schedule::NextEvent{Utc("2026-12-21T06:00:00Z"), true, 2}));  // Monday
  EXPECT_EQ(*next[2], (schedule::NextEvent{Utc("2026-12-19T17:00:00Z"), true, 3}));
  EXPECT_EQ(*next[3], (schedule::NextEvent{Utc("2026-12-20T01:30:00Z"), true, 5}));
  EXPECT_EQ(planner.NextInstant(Utc("2026-12-19T11:00:00Z")), Utc("2026-12-19T17:00:00Z"));
}

TEST(Schedule, TheDaysOfTheClockChanges) {
  const schedule::Planner berlin = BerlinPlanner();
  // Spring: 02:30 does not exist, the window opens at the change (03:00
  // CEST) and closes at 03:30 CEST; the window over the night closes at
  // 06:00 CEST.
  EXPECT_EQ(Lines(berlin.Due(Utc("2026-03-28T23:00:00Z"), Utc("2026-03-29T06:00:00Z"))),
            (std::vector<std::string>{"2026-03-29T01:00:00Z 5 on 4", "2026-03-29T01:30:00Z 5 off 4",
                                      "2026-03-29T04:00:00Z 1 off 1"}));
  // Autumn: 02:30 happens twice, the window opens the first time (CEST);
  // 03:30 is CET.
  EXPECT_EQ(Lines(berlin.Due(Utc("2026-10-24T23:00:00Z"), Utc("2026-10-25T04:00:00Z"))),
            (std::vector<std::string>{"2026-10-25T00:30:00Z 5 on 4", "2026-10-25T02:30:00Z 5 off 4"}));
  std::string error;
  const schedule::Planner newYork({{1, {6}, Clock(1h + 30min), Clock(2h + 30min), relay::kEveryDay, 0s}}, {},
                                  schedule::ZoneNamed("America/New_York", error), 7);
  // Spring (2:00 EST to 3:00 EDT): on at 1:30 EST, off at the change.
  EXPECT_EQ(Lines(newYork.Due(Utc("2026-03-08T05:00:00Z"), Utc("2026-03-08T09:00:00Z"))),
            (std::vector<std::string>{"2026-03-08T06:30:00Z 1 on 6", "2026-03-08T07:00:00Z 1 off 6"}));
  // Autumn (2:00 EDT back to 1:00 EST): on at the first 1:30 (EDT), off at 2:30 EST.
  EXPECT_EQ(Lines(newYork.Due(Utc("2026-11-01T04:00:00Z"), Utc("2026-11-01T09:00:00Z"))),
            (std::vector<std::string>{"2026-11-01T05:30:00Z 1 on 6", "2026-11-01T07:30:00Z 1 off 6"}));
}

TEST(Schedule, RandomMovesStayWithinTheirBoundsAndDifferDayByDay) {
  const relay::ScheduleEntry entry{1, {1}, Clock(12h), Clock(13h), relay::kEveryDay, 600s};
  const schedule::Planner planner = BerlinPlanner({entry});
  const schedule::Planner same = BerlinPlanner({entry});
  std::string error;
  const schedule::Planner other({entry}, {}, schedule::ZoneNamed("Europe/Berlin", error), 8);
  const Instant from = Utc("2027-01-01T00:00:00Z");
  const Instant to = from + date::days(60);
  const std::vector<schedule::Event> events = planner.Due(from, to);
  ASSERT_EQ(events.size(), 120U);
  std::set<long long> onMoves;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const schedule::Event& event = events[i];
    // 12:00 and 13:00 CET are 11:00 and 12:00 UTC.
    const auto nominal = date::floor<date::days>(event.at) + (event.on ? 11h : 12h);
    const auto moved = (event.at - nominal).count();
    EXPECT_GE(moved, -600) << Text(event.at);
    EXPECT_LE(moved, 600) << Text(event.at);
    EXPECT_EQ(event.earliest, nominal - 600s);
    EXPECT_EQ(event.latest, nominal + 600s);
    EXPECT_EQ(event.on, i % 2 == 0);
    if (event.on) onMoves.insert(moved);
  }
  EXPECT_GT(onMoves.size(), 40U);  // drawn anew each day
  EXPECT_EQ(Lines(same.Due(from, to)), Lines(events));
  EXPECT_NE(Lines(other.Due(from, to)), Lines(events));
}

TEST(Schedule, SunTimesAgainstPublishedTables) {
  struct Case {
    const char* place;
    double latitude, longitude;
    date::year_month_day day;
    const char* rise;  // UTC, from the table's local time
    const char* set;
  };
  using date::year;
  // Berlin: the Stiftung Planetarium Berlin's times for the winter solstice
  // 2024 (08:14:38 and 15:54:41 CET), as published by Der Tagesspiegel.
  // Washington and Cape May: the U.S. Naval Observatory's Astronomical
  // Applications tables (EST, to the minute) as quoted by skylinenews.world
  // (2025) and stevekluge.com (2002).
  const Case cases[] = {
      {"Berlin", 52.52, 13.405, year(2024) / 12 / 21, "2024-12-21T07:14:38Z", "2024-12-21T14:54:41Z"},
      {"Washington", 38.9, -77.0, year(2002) / 3 / 20, "2002-03-20T11:12:00Z", "2002-03-20T23:21:00Z"},
      {"Cape May", 38.9, -74.9, year(2002) / 3 / 20, "2002-03-20T11:04:00Z", "2002-03-20T23:12:00Z"},
      {"Washington", 38.9, -77.0, year(2025) / 1 / 13, "2025-01-13T12:26:00Z", "2025-01-13T22:08:00Z"},
      {"Washington", 38.9, -77.0, year(2025) / 2 / 12, "2025-02-12T12:03:00Z", "2025-02-12T22:43:00Z"},
  };
  // A minute, and the half minute a table to the minute may round away.
  constexpr auto kWithin = 90s;
  for (const Case& c : cases) {
    const schedule::SunDay sun = schedule::SunTimes(c.day, c.latitude, c.longitude);
    ASSERT_TRUE(sun.rise && sun.set) << c.place;
    EXPECT_LE(std::chrono::abs(*sun.rise - Utc(c.rise)), kWithin) << c.place << " rise " << Text(*sun.rise);
    EXPECT_LE(std::chrono::abs(*sun.set - Utc(c.set)), kWithin) << c.place << " set " << Text(*sun.set);
  }
}

TEST(Schedule, WhereTheSunDoesNotRiseOrSet) {
  using date::year;
  // Tromsø, 69.65 N: polar night at the winter solstice, midnight sun at the summer one.
  const schedule::SunDay winter = schedule::SunTimes(year(2026) / 12 / 21, 69.65, 18.96);
  EXPECT_FALSE(winter.rise || winter.set || winter.polarDay);
  const schedule::SunDay summer = schedule::SunTimes(year(2026) / 6 / 21, 69.65, 18.96);
  EXPECT_FALSE(summer.rise || summer.set);
  EXPECT_TRUE(summer.polarDay);
  std::string error;
  const schedule::Planner planner({{1, {1}, relay::DayTime{relay::DayTime::Base::Sunset, -15min}, Clock(23h),
                                    relay::kEveryDay, 0s}},
                                  {69.65, 18.96, "Europe/Oslo"}, schedule::ZoneNamed("Europe/Oslo", error), 7);
  EXPECT_TRUE(planner.Due(Utc("2026-06-20T00:00:00Z"), Utc("2026-06-23T00:00:00Z")).empty());
  EXPECT_EQ(planner.SkippedOn(date::local_days{year(2026) / 6 / 21}),
            (std::vector<std::string>{"entry 1: no sunset on 2026-06-21 (the sun stays up)"}));
  EXPECT_TRUE(planner.SkippedOn(date::local_days{year(2026) / 9 / 21}).empty());
  // In September it sets: the window is there, 15 minutes before.
  const auto events = planner.Due(Utc("2026-09-21T00:00:00Z"), Utc("2026-09-22T00:00:00Z"));
  ASSERT_EQ(events.size(), 2U);
  const schedule::SunDay september = schedule::SunTimes(year(2026) / 9 / 21, 69.65, 18.96);
  EXPECT_EQ(events[0].at, *september.set - 15min);
}

}  // namespace
