/*
 * Turns the boards' schedule entries into commands for the hub, and keeps what the board views
 * show of them up to date. Plan makes the planners, at the start and on a reread; Replan then asks
 * them what comes next, fills the views and arms the timer. Turn either works things out anew
 * after a clock jump, or does the catch-ups that are due and fires the events between checkedUpTo_
 * and now; Turned does the Replan that firing asked for. checkedUpTo_, nextEvent_ and the two
 * planned clock readings carry the state from one turn to the next, and Plan must have succeeded
 * before the planners are used.
 */
#include "schedule_front_end.h"

#include "hub.h"
#include "log.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>

namespace serve {

namespace {

using std::chrono::system_clock;

// A wall clock moved by more than this against the steady one was set.
constexpr auto kClockMoved = std::chrono::seconds(2);
// The plan is made again at least this often (for days without events).
constexpr auto kLongestSleep = std::chrono::hours(24);

// Rounded down to a whole second, so an event at 12:00:00 is not yet due at 11:59:59.9.
schedule::Instant WallNow() { return std::chrono::floor<std::chrono::seconds>(system_clock::now()); }

// Two 32-bit draws side by side fill the 64 bits. The cast comes before the shift, because
// shifting a 32-bit value by 32 is undefined.
std::uint64_t NewSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Relay 1 on and relay 3 off read "1 on, 3 off"; an action other than On reads as off.
std::string SwitchesText(const std::vector<std::pair<int, Command::Action>>& several) {
  std::string text;
  for (const auto& [relay, action] : several) {
    text += (text.empty() ? "" : ", ") + std::to_string(relay) + (action == Command::Action::On ? " on" : " off");
  }
  return text;
}

}  // namespace

// The timer has to be non-blocking: Turn reads it on turns where it has not expired too, and a
// blocking read would hold up the whole loop. The seed is drawn once here, so planners made again
// by a reread get the same one.
ScheduleFrontEnd::ScheduleFrontEnd(std::string configPath, relay::Location location)
    : timer_(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      configPath_(std::move(configPath)),
      location_(std::move(location)),
      seed_(NewSeed()) {}

// The new boards are built aside and moved in as the last step, which is why Reread can refuse a
// file and go on with the old planners. A board without entries keeps a null planner, and the
// other methods test for that.
bool ScheduleFrontEnd::Plan(Hub& hub, const relay::Location& location, const EntriesOf& entriesOf,
                            std::string& error) {
  // The zone only where a schedule needs it: a machine without one set
  // serves boards without schedules as before.
  const bool needed = std::any_of(hub.Boards().begin(), hub.Boards().end(),
                                  [&](const auto& worker) { return !entriesOf(*worker).empty(); });
  const date::time_zone* zone = needed ? schedule::ZoneNamed(location.timezone, error) : nullptr;
  if (needed && zone == nullptr) return false;
  std::vector<Board> boards;
  for (const auto& worker : hub.Boards()) {
    Board& board = boards.emplace_back();
    board.worker = worker.get();
    const std::vector<relay::ScheduleEntry> entries = entriesOf(*worker);
    if (!entries.empty()) board.planner = std::make_unique<schedule::Planner>(entries, location, zone, seed_);
    // What the view shows stays until the next Replan, which tells of a change.
    for (const Board& before : boards_) {
      // Matched by the worker's address. At the start boards_ is still empty, so nothing is
      // carried over then.
      if (before.worker != board.worker) continue;
      board.scheduled = before.scheduled;
      board.next = before.next;
    }
  }
  zone_ = zone;
  location_ = location;
  boards_ = std::move(boards);
  return true;
}

// A board without settings counts as one without entries. Events from before the start are not
// fired one by one, since checkedUpTo_ begins at now; CatchUp brings about their outcome instead,
// for boards that have that restore policy.
bool ScheduleFrontEnd::Start(Hub& hub, std::string& error) {
  const auto configured = [](const BoardWorker& worker) {
    return worker.Settings() ? worker.Settings()->schedule : std::vector<relay::ScheduleEntry>{};
  };
  if (!Plan(hub, location_, configured, error)) return false;
  checkedUpTo_ = WallNow();
  for (Board& board : boards_) {
    if (board.planner && board.worker->Online()) CatchUp(hub, board, "the service starts");
  }
  Replan();
  return true;
}

// A catch-up that is due comes first, because the timer is not armed for it. With a valid timer
// the wait itself has no end: the descriptor wakes the loop. Without one, the distance to the
// event is worked out here.
Clock::time_point ScheduleFrontEnd::NextWake() const {
  if (std::any_of(boards_.begin(), boards_.end(), [](const Board& b) { return b.catchUpDue; })) return Clock::now();
  if (!nextEvent_ || timer_.valid()) return Clock::time_point::max();
  // The event's distance on the wall clock, measured now, from the steady
  // clock's now: a wall clock set meanwhile is seen at the next wake.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(*nextEvent_ - system_clock::now());
}

void ScheduleFrontEnd::Turn(Hub& hub) {
  if (boards_.empty()) return;
  bool set = false;  // the wall clock was set while the timer waited
  if (timer_.valid()) {
    std::uint64_t expired = 0;
    // Before the timer expires the read fails with EAGAIN, which leaves this false; ECANCELED is
    // what TFD_TIMER_CANCEL_ON_SET gives. The count of expiries is not used, as the wall clock
    // below decides what is due.
    set = ::read(timer_.get(), &expired, sizeof expired) < 0 && errno == ECANCELED;
  }
  const auto wall = system_clock::now();
  const auto steady = Clock::now();
  // Planned at 12:00:00 and looked at 60 steady seconds later with the wall clock at 13:01:00,
  // this is 3660 - 60 = 3600 s. Time that merely passes cancels out.
  const auto moved = (wall - plannedWall_) - std::chrono::duration_cast<system_clock::duration>(steady - plannedSteady_);
  if (set || moved > kClockMoved || moved < -kClockMoved) {
    LogServe(Level::Notice, "the clock was set (moved by " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(moved).count()) +
             " s): the schedules are worked out anew");
    // Events jumped over by a clock set ahead are thus not fired; after a clock set back, those
    // between the new time and the old one come due again.
    checkedUpTo_ = WallNow();
    for (Board& board : boards_) {
      // The catch-up below stands for one still waiting. A board that is offline now gets its own
      // through OnlineChanged when it returns.
      board.catchUpDue = false;
      if (board.planner && board.worker->Online()) CatchUp(hub, board, "the clock was set");
    }
    // Done at once and not left to Turned: it takes both clock readings again, without which the
    // next turn would see the same jump once more.
    Replan();
    return;
  }
  for (Board& board : boards_) {
    if (!board.catchUpDue) continue;
    // Cleared even if the board has gone offline again meanwhile, since its next return sets it
    // anew.
    board.catchUpDue = false;
    if (board.planner && board.worker->Online()) CatchUp(hub, board, "the board is back");
  }
  const schedule::Instant now = WallNow();
  // This may also be the wake-up after kLongestSleep, with no event to fire; the new plan is made
  // all the same. Fire and checkedUpTo_ share one reading of the clock, so that successive ranges
  // adjoin.
  if (nextEvent_ && now >= *nextEvent_) {
    Fire(hub, checkedUpTo_, now);
    checkedUpTo_ = now;
    replanDue_ = true;
  }
}

void ScheduleFrontEnd::Turned(Hub&) {
  // After the boards' turn, which sent the events' commands: working out
  // what comes next holds none of them up.
  if (!replanDue_) return;
  replanDue_ = false;
  Replan();
}

// Only marks the board, as there is no hub here to submit to. NextWake then returns now, and the
// next Turn does the catch-up.
void ScheduleFrontEnd::OnlineChanged(const BoardWorker& worker) {
  for (Board& board : boards_) {
    if (board.worker == &worker && worker.Online() && board.planner) board.catchUpDue = true;
  }
}

// An event's relays go out as one command, labelled with its entry, such as "schedule entry 3".
// Unlike the catch-ups, this does not ask whether the board is online.
void ScheduleFrontEnd::Fire(Hub& hub, schedule::Instant after, schedule::Instant upTo) {
  for (Board& board : boards_) {
    if (!board.planner) continue;
    for (const schedule::Event& event : board.planner->Due(after, upTo)) {
      Command command;
      command.action = Command::Action::Several;
      for (const int relay : event.relays) {
        command.several.emplace_back(relay, event.on ? Command::Action::On : Command::Action::Off);
      }
      const std::string entry = "entry " + std::to_string(event.entry);
      command.label = "schedule " + entry;
      hub.Submit({board.worker->Name(), command,
                  {"scheduled switch", "its schedule (" + entry + ")", "its schedule", history::Source::Schedule, entry, "schedule"}, nullptr});
    }
  }
}

// Sends the difference between what the schedule wants now and what the board last reported. The
// caller makes sure that the board has a planner.
void ScheduleFrontEnd::CatchUp(Hub& hub, Board& board, const std::string& why) {
  if (board.worker->Restore() != RestorePolicy::Schedule) return;
  const auto wanted = board.planner->StateAt(WallNow());
  const auto& states = board.worker->States();
  Command command;
  command.action = Command::Action::Several;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Wanted on, off and nothing against reported off, off and on gives just "relay 1 on": relay 2
    // agrees already and relay 3 has no wish. While no states are known, each wanted relay is
    // sent.
    if (!wanted[i] || (states && (*states)[i] == *wanted[i])) continue;
    command.several.emplace_back(static_cast<int>(i) + 1, *wanted[i] ? Command::Action::On : Command::Action::Off);
  }
  if (command.several.empty()) {
    Log(Level::Info, board.worker->Name(), why + ": its scheduled relays are as their schedule says");
    return;
  }
  Log(Level::Info, board.worker->Name(), why + ": relays " + SwitchesText(command.several) + ", as their schedule says now");
  command.label = "schedule catch-up";
  hub.Submit({board.worker->Name(), command,
              {"scheduled switch", "its schedule (catch-up)", "its schedule", history::Source::Schedule, "catch-up: " + why, "schedule"}, nullptr});
}

// Copies what Replan last worked out, without asking the planner, so the view agrees with the
// change last told.
void ScheduleFrontEnd::AddToView(const BoardWorker& worker, BoardView& view) const {
  for (const Board& board : boards_) {
    if (board.worker != &worker) continue;
    view.scheduled = board.scheduled;
    view.next = board.next;
  }
}

void ScheduleFrontEnd::Replan() {
  const schedule::Instant now = WallNow();
  // Both clocks are read side by side, as Turn measures a jump from this pair.
  plannedWall_ = system_clock::now();
  plannedSteady_ = Clock::now();
  // With the next event three days off, the wake-up is in 24 hours and plans again. It also means
  // that next has a value from here on.
  std::optional<schedule::Instant> next = now + kLongestSleep;
  for (Board& board : boards_) {
    std::array<bool, relay::kRelayCount> scheduled{};
    std::array<std::optional<NextSwitch>, relay::kRelayCount> shown;
    if (board.planner) {
      scheduled = board.planner->Scheduled();
      const auto coming = board.planner->NextAfter(now);
      for (std::size_t i = 0; i < coming.size(); ++i) {
        if (!coming[i]) continue;
        // zone_ is set whenever a planner exists, because Plan refuses entries without a zone. The
        // text ends in the local time with its offset, such as 06:30:00+02:00.
        shown[i] = NextSwitch{date::format("%FT%T%Ez", date::zoned_time<std::chrono::seconds>(zone_, coming[i]->at)),
                              coming[i]->on, coming[i]->entry};
      }
      if (const auto first = board.planner->NextInstant(now)) next = std::min(*next, *first);
    }
    // Told only on a difference, so a plan made again with the same outcome does not disturb the
    // views.
    if (scheduled != board.scheduled || shown != board.next) {
      board.scheduled = scheduled;
      board.next = shown;
      board.worker->TellViewChanged();
    }
  }
  nextEvent_ = next;
  if (timer_.valid()) {
    // Cancelled, and so readable, when the wall clock is set before then.
    itimerspec at{};
    // An absolute time with no interval: it expires once, at once if already past, and each Replan
    // arms it again.
    at.it_value.tv_sec = next->time_since_epoch().count();
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr);
  }
  SaySkipped(now);
}

// Called from each Replan, yet speaks at most once per board and local day. The day is kept by the
// board's name and not in boards_, which Plan replaces, so a reread does not repeat the lines.
void ScheduleFrontEnd::SaySkipped(schedule::Instant now) {
  if (zone_ == nullptr) return;
  const date::local_days today = date::floor<date::days>(zone_->to_local(now));
  const std::string day = date::format("%F", today);
  for (const Board& board : boards_) {
    std::string& told = skippedTold_[board.worker->Name()];
    if (!board.planner || told == day) continue;
    told = day;
    for (const std::string& skipped : board.planner->SkippedOn(today)) {
      Log(Level::Notice, board.worker->Name(), "schedule " + skipped + ": skipped today");
    }
  }
}

void ScheduleFrontEnd::Reread(Hub& hub) {
  if (configPath_.empty()) {
    LogServe(Level::Warning, "SIGHUP: no configuration file to read again");
    return;
  }
  std::string error;
  const std::optional<relay::Configuration> config = relay::ReadConfiguration(configPath_, error);
  std::string counts;
  const auto fromFile = [&](const BoardWorker& worker) {
    // Looked up by name: a board that the file no longer lists gets no entries, and so loses its
    // schedule.
    const relay::BoardSettings* settings = config->Board(worker.Name());
    return settings ? settings->schedule : std::vector<relay::ScheduleEntry>{};
  };
  // The test of config must come first, because fromFile dereferences it.
  if (!config || !Plan(hub, config->location, fromFile, error)) {
    LogServe(Level::Error, "SIGHUP: " + error + ": refused; the schedules in use are kept");
    return;
  }
  for (const Board& board : boards_) {
    counts += (counts.empty() ? "" : ", ") + board.worker->Name() + " " + std::to_string(fromFile(*board.worker).size());
  }
  LogServe(Level::Notice, "SIGHUP: schedules read again from " + configPath_ + " (entries: " + counts +
           "); its other settings take effect at the next start");
  // The new schedules count from now: their earlier events are not made up for, and no catch-up is
  // done here.
  checkedUpTo_ = WallNow();
  Replan();
}

}  // namespace serve
