// The words of a schedule in boards.toml: times of day ("06:30",
// "sunset-15m"), days of the week ("mon-fri", "sat,sun", "daily") and the
// failsafe's kinds, read and written back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// A time of day: a clock time in the location's zone, or sunrise or sunset
// moved by an offset.
struct DayTime {
  enum class Base { Clock, Sunrise, Sunset };
  Base base = Base::Clock;
  // Clock: since midnight (0 to 23:59). Sunrise, Sunset: the offset, at most
  // 12 hours either way.
  std::chrono::seconds at{0};
  bool operator==(const DayTime&) const = default;
};

// "06:30" (00:00 to 23:59), "sunrise", "sunset", "sunset-15m", "sunrise+1h";
// nothing for anything else.
std::optional<DayTime> ParseDayTime(std::string_view text);
// Back as it is written: "06:30", "sunset-15m", "sunrise+90s".
std::string DayTimeText(const DayTime& time);

// Days of the week as bits, Monday bit 0 to Sunday bit 6.
using WeekDays = std::uint8_t;
constexpr WeekDays kEveryDay = 0x7f;
// "daily", "mon-fri", "sat,sun", "mon-wed,fri", "fri-mon" (over the week's
// end); three-letter names in any case. Nothing for anything else.
std::optional<WeekDays> ParseWeekDays(std::string_view text);
// "daily", or the days as a list: "mon-fri", "mon,wed-fri".
std::string WeekDaysText(WeekDays days);
// 0 for Monday to 6 for Sunday.
constexpr bool OnWeekDay(WeekDays days, unsigned mondayBased) {
  return ((static_cast<unsigned>(days) >> mondayBased) & 1U) != 0;
}

}  // namespace relay
