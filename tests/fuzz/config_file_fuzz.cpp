// The boards' configuration file as a user may write it, any bytes: read
// whole with every setting checked, or refused with one line that names the
// file; never a crash, never both.
#include "board_config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file in memory only, read through its /proc/self/fd name: nothing is
  // left behind, however the fuzzer ends.
  static const int fd = ::memfd_create("relaypanel-config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  std::string error;
  const std::optional<relay::Configuration> config = relay::ReadConfiguration(path, error);
  if (!config) {
    if (error.rfind(path + ":", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const relay::Location& location = config->location;
  if (location.latitude.has_value() != location.longitude.has_value()) std::abort();
  if (location.latitude && (*location.latitude < -90 || *location.latitude > 90 || *location.longitude < -180 ||
                            *location.longitude > 180)) {
    std::abort();
  }
  for (const relay::BoardSettings& board : config->boards) {
    if (board.port.empty() || config->Board(board.name) != &board) std::abort();
    for (const relay::Interlock& group : board.interlocks) {
      for (const int relay : group.relays) {
        if (relay < 1 || relay > 16) std::abort();
      }
    }
    // Scenes and groups: relays that exist, names as relays' names, and
    // none found under another's name.
    const auto inRange = [](const std::vector<int>& relays) {
      for (const int relay : relays) {
        if (relay < 1 || relay > 16) std::abort();
      }
    };
    for (const relay::Scene& scene : board.scenes) {
      inRange(scene.on);
      inRange(scene.off);
      if (scene.on.empty() && scene.off.empty()) std::abort();
      if (!relay::ValidRelayName(scene.name) || board.SceneNamed(scene.name) != &scene) std::abort();
      if (board.GroupNamed(scene.name) != nullptr) std::abort();
    }
    for (const relay::RelayGroup& group : board.groups) {
      inRange(group.relays);
      if (group.relays.empty() || !relay::ValidRelayName(group.name) || board.GroupNamed(group.name) != &group) std::abort();
    }
    // Schedules: numbered in order, relays that exist, an event at least,
    // words that read back as written, sun times only with a place.
    for (std::size_t i = 0; i < board.schedule.size(); ++i) {
      const relay::ScheduleEntry& entry = board.schedule[i];
      inRange(entry.relays);
      if (entry.number != static_cast<int>(i) + 1 || entry.relays.empty() || (!entry.on && !entry.off)) std::abort();
      if (entry.days == 0 || (entry.days & ~relay::kEveryDay) != 0) std::abort();
      if (relay::ParseWeekDays(relay::WeekDaysText(entry.days)) != entry.days) std::abort();
      if (entry.random.count() < 0 || entry.random > std::chrono::hours(12)) std::abort();
      for (const std::optional<relay::DayTime>& time : {entry.on, entry.off}) {
        if (!time) continue;
        if (relay::ParseDayTime(relay::DayTimeText(*time)) != time) std::abort();
        if (time->base != relay::DayTime::Base::Clock && !config->location.latitude) std::abort();
      }
    }
    if (board.restore == "schedule" && board.schedule.empty()) std::abort();
    if (board.failsafe) {
      inRange(board.failsafe->relays);
      if (board.failsafe->after < std::chrono::seconds(1)) std::abort();
    }
    for (const relay::RelaySettings& relay : board.relays) {
      if (!relay.name.empty() && !relay::ValidRelayName(relay.name)) std::abort();
      if ((relay.pulse && relay.pulse->count() <= 0) || (relay.maxOn && relay.maxOn->count() <= 0)) std::abort();
    }
  }
  return 0;
}
