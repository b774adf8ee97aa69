/*
 * Sleeps in poll on a signalfd and the board's descriptor together. The time left is worked out
 * afresh on each round, so waking early does not end the wait.
 */
#include "deadline_wait.h"

#include "ending_signals.h"
#include "unique_fd.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace relayctl {

DeadlineWait WaitForDeadline(relay::BoardSession& board) {
  const sigset_t ending = relay::EndingSignals();
  const relay::UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return {DeadlineWait::Outcome::Failed, 0, errno};
  for (;;) {
    const std::int64_t left = MillisecondsLeft(board);
    if (left < 0) return {DeadlineWait::Outcome::Lost, 0, 0};
    if (left == 0) return {};
    pollfd waits[2] = {{signals.get(), POLLIN, 0}, {board.EventDescriptor(), POLLIN, 0}};
    // A deadline 150 s off is waited for in rounds of at most 60 s; the cap also keeps the 64-bit
    // count within poll's int.
    const int timeout = static_cast<int>(std::min<std::int64_t>(left, 60'000));
    if (::poll(waits, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return {DeadlineWait::Outcome::Failed, 0, errno};
    }
    // Looked at before the board, so the signal wins when both are ready.
    if ((waits[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return {DeadlineWait::Outcome::Signal, static_cast<int>(info.ssi_signo), 0};
      }
    }
    if (waits[1].revents != 0 && board.CheckLost()) return {DeadlineWait::Outcome::Lost, 0, 0};
  }
}

}  // namespace relayctl
