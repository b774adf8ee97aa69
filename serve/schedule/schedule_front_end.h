// The boards' schedules in the service: each event switches its relays at
// its second (through the board's rules, recorded with the source
// "schedule" and the entry's number), the relays' next switches go to the
// boards' views, and a board whose restore policy is "schedule" is put as
// its schedule says when the service starts and whenever it comes back.
//
// It wakes for the next event only, on a timer of the wall clock
// (CLOCK_REALTIME, at the event's second): a long wait of poll's own would
// end up to 100 ms late (the kernel's slack for long timeouts). Instants are
// always taken from the wall clock afresh, and a wall clock set meanwhile
// (by hand, by NTP, by a test's fake clock; seen as the timer cancelled, or
// as the wall clock moved against the steady one) has the schedules worked
// out anew. SIGHUP reads the configuration file again: a broken one is
// refused, with its line, and the schedules in use kept.
#pragma once

#include "front_end.h"
#include "schedule_plan.h"
#include "unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace serve {

class ScheduleFrontEnd : public FrontEnd {
 public:
  // `configPath`: the file to read again on SIGHUP ("" for none).
  // `location`: the file's [location]. Boards without a schedule are left
  // alone until the file gives them one.
  ScheduleFrontEnd(std::string configPath, relay::Location location);

  bool Start(Hub& hub, std::string& error) override;
  Clock::time_point NextWake() const override;
  int WaitDescriptor() const override { return timer_.get(); }
  void Turn(Hub& hub) override;
  void Turned(Hub& hub) override;
  void OnlineChanged(const BoardWorker& board) override;
  void Reread(Hub& hub) override;
  // Which relays have a schedule, and their next switches.
  void AddToView(const BoardWorker& board, BoardView& view) const override;

 private:
  struct Board {
    BoardWorker* worker = nullptr;
    std::unique_ptr<schedule::Planner> planner;
    bool catchUpDue = false;  // it came back: caught up on the next turn
    // As the board's view shows them.
    std::array<bool, relay::kRelayCount> scheduled{};
    std::array<std::optional<NextSwitch>, relay::kRelayCount> next;
  };

  // A board's entries, from the configuration in use or a file read anew.
  using EntriesOf = std::function<std::vector<relay::ScheduleEntry>(const BoardWorker&)>;
  // A planner for each board with entries: false, with `error`, when the
  // zone is not there (nothing changed then).
  bool Plan(Hub& hub, const relay::Location& location, const EntriesOf& entriesOf, std::string& error);
  // Every board's next switches to its view, and the next wake-up.
  void Replan();
  void Fire(Hub& hub, schedule::Instant after, schedule::Instant upTo);
  void CatchUp(Hub& hub, Board& board, const std::string& why);
  void SaySkipped(schedule::Instant now);

  // Armed at the next event; -1 where no timer could be made (then the
  // loop's own wait stands in).
  relay::UniqueFd timer_;
  std::string configPath_;
  relay::Location location_;
  const date::time_zone* zone_ = nullptr;
  std::uint64_t seed_;
  std::vector<Board> boards_;
  schedule::Instant checkedUpTo_{};  // events up to here are done
  std::optional<schedule::Instant> nextEvent_;
  // The two clocks when the plan was made: a wall clock moved against the
  // steady one shows as a difference.
  std::chrono::system_clock::time_point plannedWall_{};
  Clock::time_point plannedSteady_{};
  bool replanDue_ = false;  // events fired this turn
  std::map<std::string, std::string> skippedTold_;  // board: the local day its skips were said
};

}  // namespace serve
