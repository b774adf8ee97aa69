// Sunrise and sunset for a place and a day, by NOAA's solar position
// equations (after Meeus, "Astronomical Algorithms"): the sun's upper edge on
// a level horizon with the usual refraction, its centre 0.833 degrees below.
// Good to about a minute away from the polar circles.
#pragma once

#include <date/date.h>

#include <chrono>
#include <optional>

namespace schedule {

struct SunDay {
  // Nothing where the sun does not rise or set that day: then `polarDay`
  // says whether it stays up (true) or down.
  std::optional<std::chrono::sys_seconds> rise;
  std::optional<std::chrono::sys_seconds> set;
  bool polarDay = false;
};

// For the calendar day at `longitude` (degrees, east positive; latitude
// north positive): the sun's rise and set around that day's solar noon.
SunDay SunTimes(date::year_month_day day, double latitude, double longitude);

}  // namespace schedule
