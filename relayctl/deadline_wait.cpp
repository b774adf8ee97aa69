/*
 * Turns the session's next deadline into a wait in milliseconds.
 */
#include "deadline_wait.h"

#include <algorithm>

namespace relayctl {

std::int64_t MillisecondsLeft(relay::BoardSession& board) {
  if (!board.Held()) return -1;
  const auto deadline = board.NextDeadline();
  if (!deadline) return 0;
  // Rounded down, 0.4 ms left would count as already due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - relay::BoardSession::Clock::now());
  return std::max<std::int64_t>(0, left.count());
}

}  // namespace relayctl
