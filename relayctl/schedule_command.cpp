/*
 * Lists the coming switches of the boards' schedules, as text lines or as one JSON array. The
 * options and the time zone are checked first, so a wrong one ends with a message on stderr before
 * anything is listed. Then a planner is made for each chosen board with a schedule; it gives the
 * skipped sun times, then the events up to the horizon. Boards are listed one after the other, not
 * merged by time.
 */
#include "schedule_command.h"

#include "schedule_plan.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace relayctl {
namespace {

int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "relayctl: %s\n", what.c_str());
  return status;
}

std::string RelaysText(const relay::BoardSettings& board, const std::vector<int>& relays) {
  std::string text;
  for (const int relay : relays) text += (text.empty() ? "" : ", ") + board.RelayText(relay);
  return text;
}

// The random part is counted in seconds: 90 gives "random 1m30s", 120 gives "random 2m". An entry
// with only an off gets no comma before it.
std::string EntryText(const relay::ScheduleEntry& entry) {
  std::string text = "entry " + std::to_string(entry.number) + ":";
  if (entry.on) text += " on " + relay::DayTimeText(*entry.on);
  if (entry.off) text += std::string(entry.on ? "," : "") + " off " + relay::DayTimeText(*entry.off);
  if (entry.days != relay::kEveryDay) text += ", " + relay::WeekDaysText(entry.days);
  if (entry.random.count() > 0) text += ", random " + std::to_string(entry.random.count() / 60) + "m" +
                                        (entry.random.count() % 60 != 0 ? std::to_string(entry.random.count() % 60) + "s" : "");
  return text;
}

}  // namespace

int RunSchedule(const CommandLine& line, const relay::Configuration& config) {
  int days = 7;
  if (!line.days.empty()) {
    // At most three digits reach stoi, so it cannot throw; other text becomes 0, which the range
    // check below refuses.
    const bool digits = line.days.size() <= 3 && line.days.find_first_not_of("0123456789") == std::string::npos;
    days = digits ? std::stoi(line.days) : 0;
    if (days < 1 || days > 366) return Fail(2, "--days takes a number of days, 1 to 366");
  }
  if (!line.board.empty() && config.Board(line.board) == nullptr) {
    return Fail(2, "no board " + line.board + " in " + config.path);
  }
  std::string error;
  const date::time_zone* zone = schedule::ZoneNamed(config.location.timezone, error);
  if (zone == nullptr) return Fail(3, error);
  const schedule::Instant from = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A day here is 24 hours, so when the clocks change in between, the listing ends at another
  // local time of day than it began.
  const schedule::Instant to = from + date::days(days);
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  std::size_t shown = 0;
  bool any = false;
  for (const relay::BoardSettings& board : config.boards) {
    if ((!line.board.empty() && board.name != line.board) || board.schedule.empty()) continue;
    any = true;
    // Seed 0: the listing shows each event's range, not one day's draw.
    const schedule::Planner planner(board.schedule, config.location, zone, 0);
    const auto local = [&](schedule::Instant at, const char* format) {
      return date::format(format, date::zoned_time<std::chrono::seconds>(zone, at));
    };
    // Both end days are included: 7 days from noon touch eight calendar dates.
    for (date::local_days day = date::floor<date::days>(zone->to_local(from));
         day <= date::floor<date::days>(zone->to_local(to)); day += date::days(1)) {
      for (const std::string& skipped : planner.SkippedOn(day)) {
        if (!line.json) std::printf("%s  %s  %s: skipped\n", date::format("%F %a", day).c_str(), board.name.c_str(), skipped.c_str());
      }
    }
    for (const schedule::Event& event : planner.Due(from, to)) {
      // Needs entry numbers that count from 1 in the order of board.schedule.
      const relay::ScheduleEntry& entry = board.schedule[static_cast<std::size_t>(event.entry - 1)];
      // The planner sets earliest to the nominal time less random: 19:45 plus 15 minutes gives
      // 20:00 back.
      const schedule::Instant nominal = event.earliest + entry.random;
      ++shown;
      if (line.json) {
        json.push_back({{"board", board.name},
                        {"at", local(nominal, "%FT%T%Ez")},
                        {"earliest", local(event.earliest, "%FT%T%Ez")},
                        {"latest", local(event.latest, "%FT%T%Ez")},
                        {"action", event.on ? "on" : "off"},
                        {"relays", event.relays},
                        {"entry", event.entry}});
        continue;
      }
      std::string when = local(nominal, "%F %a %H:%M");
      if (entry.random.count() > 0) {
        // Only the start of the range carries a date; across midnight it ends like 23:50-00:10.
        when = local(event.earliest, "%F %a %H:%M") + "-" + local(event.latest, "%H:%M");
      }
      when += " " + local(nominal, "%Z");
      std::printf("%-30s  %s  %-3s  %s  (%s)\n", when.c_str(), board.name.c_str(),
                  event.on ? "on" : "off", RelaysText(board, event.relays).c_str(), EntryText(entry).c_str());
    }
  }
  if (line.json) {
    // Printed even when nothing is due, as [], so a reader of the JSON gets an array in that case
    // too.
    std::printf("%s\n", json.dump().c_str());
  } else if (!any) {
    std::printf("No schedule in %s.\n", config.path.c_str());
  } else if (shown == 0) {
    std::printf("Nothing scheduled in the next %d days.\n", days);
  }
  return 0;
}

}  // namespace relayctl
