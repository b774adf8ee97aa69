/*
 * One thread's loop around the boards and front-ends, which the hub owns. A pass collects
 * descriptors and the earliest wake time, polls, then lets the front-ends take in what came, the
 * boards tend their events and run one command each, and the front-ends follow up. Commands go
 * through Submit to the named board's worker; workers are built with the listeners, which are the
 * same front-ends. Start comes before Run, and Stop after it.
 */
#include "hub.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace serve {

void Hub::AddBoard(BoardSetup setup) { boards_.push_back(std::make_unique<BoardWorker>(std::move(setup), listeners_)); }

void Hub::AddFrontEnd(std::unique_ptr<FrontEnd> frontEnd) {
  // The listener is a plain pointer to what frontEnds_ owns; the object stays where it is when
  // that vector grows.
  listeners_.push_back(frontEnd.get());
  frontEnds_.push_back(std::move(frontEnd));
}

BoardWorker* Hub::Board(const std::string& name) const {
  const auto it = std::find_if(boards_.begin(), boards_.end(), [&](const auto& b) { return b->Name() == name; });
  return it == boards_.end() ? nullptr : it->get();
}

void Hub::Heartbeat(const std::string& board) {
  for (const auto& frontEnd : frontEnds_) frontEnd->Heartbeat(board);
}

void Hub::Submit(Request request) {
  BoardWorker* board = Board(request.board);
  if (board == nullptr) {
    // Without a reply nobody waits for the answer, and the command is dropped silently.
    if (request.reply) request.reply->outcome.set_value({404, "no board " + request.board, std::nullopt, 0, std::nullopt, {}});
    return;
  }
  board->Take(std::move(request));
}

bool Hub::Start(std::string& error) {
  // Boards first, as a front-end's Start may already read what they hold.
  for (const auto& board : boards_) board->Open();
  for (const auto& frontEnd : frontEnds_) {
    if (!frontEnd->Start(*this, error)) return false;
  }
  // Every board has been opened, or said why not.
  notifier_.Ready(StatusLine());
  return true;
}

bool Hub::Run(int signalFd) {
  std::vector<pollfd> waits;
  for (;;) {
    waits.clear();
    // The places are fixed: 0 the signals, 1 the wake-up, and board i at i + 2, as read after the
    // poll.
    waits.push_back({signalFd, POLLIN, 0});
    waits.push_back({wakeFd_, POLLIN, 0});
    auto wakeUp = Clock::time_point::max();
    bool commandsReady = false;
    for (const auto& board : boards_) {
      waits.push_back({board->EventDescriptor(), POLLIN, 0});
      wakeUp = std::min(wakeUp, board->NextWake());
      commandsReady = commandsReady || board->ReadyToRun();
    }
    for (const auto& frontEnd : frontEnds_) {
      wakeUp = std::min(wakeUp, frontEnd->NextWake());
      // After the boards', whose places above are their index.
      if (frontEnd->WaitDescriptor() >= 0) waits.push_back({frontEnd->WaitDescriptor(), POLLIN, 0});
    }
    if (notifier_.PingEvery()) wakeUp = std::min(wakeUp, Clock::now() + *notifier_.PingEvery());
    int timeoutMs = -1;
    if (commandsReady) {
      timeoutMs = 0;
    } else if (wakeUp != Clock::time_point::max()) {
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the time is reached. A
      // time already past gives 0, not a negative timeout, which would wait without end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeUp - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(waits.data(), waits.size(), timeoutMs) < 0 && errno != EINTR) return false;
    notifier_.KeepAlive();
    if ((waits[0].revents & POLLIN) != 0) {
      signalfd_siginfo signal{};
      const ssize_t n = ::read(signalFd, &signal, sizeof signal);
      // SIGHUP goes on with the pass; another signal or a short read ends the loop in good order,
      // told apart from a failed poll by true.
      if (n != static_cast<ssize_t>(sizeof signal) || signal.ssi_signo != SIGHUP) return true;
      for (const auto& frontEnd : frontEnds_) frontEnd->Reread(*this);
    }
    if ((waits[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Read to clear it, or the next poll would return at once.
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    // Before the boards, so that a command taken in now can run in this same pass.
    for (const auto& frontEnd : frontEnds_) frontEnd->Turn(*this);
    // Any event counts, errors and hang-ups too, which poll reports unasked.
    for (std::size_t i = 0; i < boards_.size(); ++i) boards_[i]->Tend(waits[i + 2].revents != 0);
    // One turn: a command for each board that has one ready. Signals,
    // messages, unplugs and polls are looked at again before the next.
    for (const auto& board : boards_) board->RunOne();
    for (const auto& frontEnd : frontEnds_) frontEnd->Turned(*this);
    notifier_.Status(StatusLine());
  }
}

void Hub::Stop() {
  // Front-ends hear of the end while the boards are still open, and stop last, so they can still
  // take in what closing the boards brings.
  for (const auto& frontEnd : frontEnds_) frontEnd->Ending();
  for (const auto& board : boards_) board->Stop();
  for (const auto& frontEnd : frontEnds_) frontEnd->Stop();
}

std::optional<bool> Hub::BrokerConnected() const {
  std::optional<bool> connected;
  for (const auto& frontEnd : frontEnds_) {
    // Front-ends without a connection have no say: true, nothing and false give false, and only
    // nothings give nothing.
    if (const auto holds = frontEnd->Connected()) connected = connected.value_or(true) && *holds;
  }
  return connected;
}

std::optional<bool> Hub::BrokerConnectedFor(const std::string& board) const {
  std::optional<bool> connected;
  for (const auto& frontEnd : frontEnds_) {
    if (const auto holds = frontEnd->ConnectedFor(board)) connected = connected.value_or(true) && *holds;
  }
  return connected;
}

std::string Hub::StatusLine() const {
  const auto online = std::count_if(boards_.begin(), boards_.end(), [](const auto& b) { return b->Online(); });
  std::string status = BridgeStatus(static_cast<int>(online), static_cast<int>(boards_.size()) - static_cast<int>(online),
                                    BrokerConnected().value_or(false));
  for (const auto& frontEnd : frontEnds_) {
    if (const std::string note = frontEnd->StatusNote(); !note.empty()) status += "; " + note;
  }
  return status;
}

}  // namespace serve
