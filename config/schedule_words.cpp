/*
 * Reads the words of a schedule into DayTime values and day bits, and writes both back. The
 * parsers give nothing for malformed text instead of a partial result. The writers choose one
 * spelling for each value, and what they write for a parsed value parses back to the same value.
 * Offsets are read by ParseDuration, and day names are compared through FoldedRelayName, so their
 * case does not matter.
 */
#include "schedule_words.h"

#include "board_config.h"

#include <array>
#include <cctype>
#include <string>

namespace relay {

namespace {

// The index of a name is its bit in WeekDays, so the order from Monday on must stay.
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::chrono::hours kLongestOffset{12};

std::optional<unsigned> DayNamed(std::string_view text) {
  const std::string folded = FoldedRelayName(text);
  for (unsigned day = 0; day < kDayNames.size(); ++day) {
    if (folded == kDayNames[day]) return day;
  }
  return std::nullopt;
}

// Exactly two digits, so "6:30" is refused while "06:30" passes. The casts are needed because
// isdigit is undefined for negative char values.
std::optional<int> TwoDigits(std::string_view text) {
  if (text.size() != 2 || std::isdigit(static_cast<unsigned char>(text[0])) == 0 ||
      std::isdigit(static_cast<unsigned char>(text[1])) == 0) {
    return std::nullopt;
  }
  return (text[0] - '0') * 10 + (text[1] - '0');
}

}  // namespace

std::optional<DayTime> ParseDayTime(std::string_view text) {
  for (const auto& [word, base] : {std::pair{std::string_view("sunrise"), DayTime::Base::Sunrise},
                                   std::pair{std::string_view("sunset"), DayTime::Base::Sunset}}) {
    // substr cuts at the end of a short text, so this comparison is in range for any input, the
    // empty one included.
    if (text.substr(0, word.size()) != word) continue;
    const std::string_view rest = text.substr(word.size());
    if (rest.empty()) return DayTime{base, {}};
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    const std::optional<Duration> offset = ParseDuration(rest.substr(1));
    // Exactly 12 hours still passes. DayTime counts whole seconds, so "2000ms" is accepted and
    // "1500ms" is refused rather than rounded.
    if (!offset || *offset > kLongestOffset || offset->count() % 1000 != 0) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*offset);
    return DayTime{base, rest[0] == '-' ? -seconds : seconds};
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<int> hours = TwoDigits(text.substr(0, colon));
  // Everything after the first colon has to be the minutes, which refuses "06:30:00".
  const std::optional<int> minutes = TwoDigits(text.substr(colon + 1));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return DayTime{DayTime::Base::Clock, std::chrono::hours(*hours) + std::chrono::minutes(*minutes)};
}

std::string DayTimeText(const DayTime& time) {
  if (time.base == DayTime::Base::Clock) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time.at).count();
    const auto digit = [](long long n) { return static_cast<char>('0' + n); };
    // For 18:30, minutes is 1110: 1110 / 600 = 1, 18 % 10 = 8, 30 / 10 = 3 and 1110 % 10 = 0.
    return {digit(minutes / 600), digit(minutes / 60 % 10), ':', digit(minutes % 60 / 10), digit(minutes % 10)};
  }
  std::string text = time.base == DayTime::Base::Sunrise ? "sunrise" : "sunset";
  if (time.at.count() == 0) return text;
  const long long seconds = time.at.count() < 0 ? -time.at.count() : time.at.count();
  text += time.at.count() < 0 ? "-" : "+";
  // The largest unit that divides the offset evenly is used: 7200 s gives "2h", 5400 s gives "90m"
  // and 90 s gives "90s".
  if (seconds % 3600 == 0) return text + std::to_string(seconds / 3600) + "h";
  if (seconds % 60 == 0) return text + std::to_string(seconds / 60) + "m";
  return text + std::to_string(seconds) + "s";
}

std::optional<WeekDays> ParseWeekDays(std::string_view text) {
  if (FoldedRelayName(text) == "daily") return kEveryDay;
  WeekDays days = 0;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // "mon,"
    const std::size_t dash = part.find('-');
    const std::optional<unsigned> first = DayNamed(part.substr(0, dash));
    const std::optional<unsigned> last = dash == std::string_view::npos ? first : DayNamed(part.substr(dash + 1));
    if (!first || !last) return std::nullopt;
    // Counts modulo 7 and tests for the end after setting the bit: "fri-mon" sets 4, 5, 6 and 0,
    // and a single day sets just its own bit.
    for (unsigned day = *first;; day = (day + 1) % 7) {
      days = static_cast<WeekDays>(days | (1U << day));
      if (day == *last) break;
    }
  }
  if (days == 0) return std::nullopt;
  return days;
}

std::string WeekDaysText(WeekDays days) {
  if ((days & kEveryDay) == kEveryDay) return "daily";
  std::string text;
  for (unsigned day = 0; day < 7; ++day) {
    if (!OnWeekDay(days, day)) continue;
    // A run stops at Sunday, so the days of "fri-mon" come back as "mon,fri-sun".
    unsigned last = day;
    while (last + 1 < 7 && OnWeekDay(days, last + 1)) ++last;
    if (!text.empty()) text += ',';
    text.append(kDayNames[day]);
    if (last > day) {
      // Two neighbouring days are listed ("sat,sun"); a dash is for three or more.
      text += last == day + 1 ? ',' : '-';
      text.append(kDayNames[last]);
    }
    day = last;
  }
  return text;
}

}  // namespace relay
