// The pulse's wait on Windows: no descriptor to wait on, so the board is
// looked at every 100 ms while the wait listens for ending requests.
#include "deadline_wait.h"

#include "ending.h"

#include <algorithm>

namespace relayctl {

DeadlineWait WaitForDeadline(relay::BoardSession& board) {
  constexpr std::int64_t kLookMs = 100;
  for (;;) {
    const std::int64_t left = MillisecondsLeft(board);
    if (left < 0) return {DeadlineWait::Outcome::Lost, 0, 0};
    if (left == 0) return {};
    const int ending = WaitForEnding(static_cast<std::uint32_t>(std::min(left, kLookMs)));
    if (ending != 0) return {DeadlineWait::Outcome::Signal, ending, 0};
    if (board.CheckLost()) return {DeadlineWait::Outcome::Lost, 0, 0};
  }
}

}  // namespace relayctl
