/*
 * Turns history rows and relay totals into JSON or a line of text, and reads the times people give
 * as ms since 1970. Broken does the calendar work for both outputs: UTC with a 'T' for JSON, local
 * time with a blank for the line. HistoryJson builds its changes with RowJson, while its totals
 * come from RelayTotals and not from the rows it is handed.
 */
#include "history_format.h"

#include "relay_words.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace history {
namespace {

// "%Y-%m-%d %H:%M:%S" (with a 'T' between when `iso`) and the ms.
std::string Broken(std::int64_t ms, bool utc, bool iso) {
  // Whole seconds go to the calendar functions and the rest is appended as three digits: 1005 ms
  // is second 1 and ".005".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  char text[64] = {};
  std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  char fraction[8] = {};
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
  return std::string(text) + fraction;
}

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtcText(std::int64_t ms) { return Broken(ms, true, true) + "Z"; }

nlohmann::ordered_json RowJson(const HistoryRow& row) {
  const SwitchRecord& record = row.record;
  // Unknown states become null, which keeps them apart from "0000", all relays off.
  auto states = [](const std::optional<relay::RelayStates>& s) {
    return s ? nlohmann::ordered_json(relay::HexStatesText(*s)) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps the keys in the order they are inserted, so this list is also the order of
  // the output.
  nlohmann::ordered_json json = {{"id", row.id},
                         {"time", UtcText(record.timeMs)},
                         {"board", record.board},
                         {"action", record.action},
                         {"relays", record.relays},
                         {"switched_on", record.switchedOn},
                         {"switched_off", record.switchedOff},
                         {"before", states(record.before)},
                         {"after", states(record.after)},
                         {"source", SourceWord(record.source)},
                         {"detail", record.detail},
                         {"result", ResultWord(record.result)}};
  if (!record.reason.empty()) json["reason"] = record.reason;
  return json;
}

nlohmann::ordered_json HistoryJson(const std::vector<HistoryRow>& rows, const RelayTotals& totals,
                                   const HistoryFilter& filter, std::int64_t nowMs) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const HistoryRow& row : rows) changes.push_back(RowJson(row));
  nlohmann::ordered_json relays = nlohmann::ordered_json::array();
  for (const auto& [key, total] : totals.All()) {
    // An empty board or relay 0 in the filter means no restriction. The filter's times and limit
    // do not narrow the totals.
    if (!filter.board.empty() && key.first != filter.board) continue;
    if (filter.relay != 0 && key.second != filter.relay) continue;
    relays.push_back({{"board", key.first},
                      {"relay", key.second},
                      {"switch_ons", total.switchOns},
                      {"on_seconds", static_cast<double>(total.OnMsAt(nowMs)) / 1000.0}});
  }
  return {{"changes", changes}, {"totals", relays}};
}

std::string RowLine(const HistoryRow& row) {
  const SwitchRecord& record = row.record;
  std::string line = Broken(record.timeMs, false, false) + "  " + record.board + "  " + record.action +
                     "  " + SourceWord(record.source) + (record.detail.empty() ? "" : " " + record.detail) + "  " +
                     ResultWord(record.result);
  if (!record.reason.empty()) line += ": " + record.reason;
  return line;
}

std::optional<std::int64_t> ParseTime(const std::string& text, std::int64_t nowMs) {
  if (text.empty()) return std::nullopt;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At most 15 digits, so stoll cannot overflow. A date also starts with digits: "2026-12-17"
  // leaves the unit "-12-17", gets scale 0 and goes on to the date formats below.
  if (digits > 0 && digits <= 15) {
    const std::int64_t number = std::stoll(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    // A bare number is ms since 1970, so "2026" is about two seconds after the epoch and not a
    // year.
    if (unit.empty()) return number;
    // "2h" has scale 3,600,000 and gives nowMs - 7,200,000.
    const std::int64_t scale = unit == "s" ? 1000 : unit == "m" ? 60'000 : unit == "h" ? 3'600'000 : unit == "d" ? 86'400'000 : 0;
    // An age from before 1970 is no time (and its product could overflow).
    if (scale != 0) return number <= nowMs / scale ? std::optional<std::int64_t>(nowMs - number * scale) : std::nullopt;
  }
  const bool utc = text.back() == 'Z';
  const std::string date = utc ? text.substr(0, text.size() - 1) : text;
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    std::tm parts{};
    const char* end = ::strptime(date.c_str(), format, &parts);
    // strptime stops at the first character it did not use, so a format counts only when it
    // consumed the whole text. Fields a format lacks stay 0: a date alone is midnight.
    if (end == nullptr || *end != '\0') continue;
    // -1 has mktime work out whether summer time applies on that date; the 0 from the
    // initialisation would claim standard time and shift summer dates by the difference.
    parts.tm_isdst = -1;
    const std::time_t seconds = utc ? ::timegm(&parts) : std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000;
  }
  return std::nullopt;
}

}  // namespace history
