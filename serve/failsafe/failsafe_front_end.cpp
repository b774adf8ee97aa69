/*
 * Turns a lasting loss of contact into one switching command for the board. A turn asks Contact
 * for each watched board, updates what it remembers of the loss (lostSince, tripped, tripAgain)
 * and calls Trip when the wait is over; NextWake reads the same fields to say when the loop must
 * come back. A heartbeat or a board coming online sets a field that the next turn acts on. The
 * state shown in the view is kept apart from the loss itself, so it can stay tripped after contact
 * is back.
 */
#include "failsafe_front_end.h"

#include "hub.h"
#include "log.h"

#include <algorithm>

namespace serve {

namespace {

// The largest unit that divides the length evenly, so nothing is rounded: 7,200,000 ms gives "2h",
// but 90,000 ms gives "90s".
std::string DurationText(relay::Duration length) {
  const auto ms = length.count();
  if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

bool FailsafeFrontEnd::Start(Hub& hub, std::string& /*error*/) {
  started_ = Clock::now();
  for (const auto& worker : hub.Boards()) {
    const auto& settings = worker->Settings();
    // A board without a failsafe gets no entry, so the loops over boards_ pass it by.
    if (!settings || !settings->failsafe) continue;
    Board& board = boards_.emplace_back();
    board.worker = worker.get();
    board.failsafe = *settings->failsafe;
    board.worker->TellViewChanged();
  }
  return true;
}

void FailsafeFrontEnd::Show(Board& board, FailsafeState state) {
  if (board.shown == state) return;
  board.shown = state;
  board.worker->TellViewChanged();
}

Clock::time_point FailsafeFrontEnd::LastSignOfLife(const Board& board) const {
  return std::max(started_, board.lastHeartbeat.value_or(started_));
}

void FailsafeFrontEnd::Heartbeat(const std::string& name) {
  for (Board& board : boards_) {
    if (board.worker->Name() == name) board.lastHeartbeat = Clock::now();
  }
}

void FailsafeFrontEnd::AddToView(const BoardWorker& worker, BoardView& view) const {
  for (const Board& board : boards_) {
    if (board.worker == &worker) view.failsafe = board.shown;
  }
}

std::string FailsafeFrontEnd::LostText(const Board& board) const {
  return board.failsafe.when == relay::Failsafe::When::Broker
             ? "the broker lost for " + DurationText(board.failsafe.after)
             : "no heartbeat for " + DurationText(board.failsafe.after);
}

bool FailsafeFrontEnd::Contact(const Hub& hub, const Board& board, Clock::time_point now) const {
  if (board.failsafe.when == relay::Failsafe::When::Broker) {
    // When no front-end reports a connection for the board, that counts as lost.
    return hub.BrokerConnectedFor(board.worker->Name()).value_or(false);
  }
  const Clock::time_point last = LastSignOfLife(board);
  // Strictly less, to agree with NextWake and Turn: with `after` 30 s and the last heartbeat at
  // 100 s, the wake at 130 s finds contact lost and 30 s gone, and trips in that same turn.
  return now - last < board.failsafe.after;
}

Clock::time_point FailsafeFrontEnd::NextWake() const {
  auto wake = Clock::time_point::max();
  for (const Board& board : boards_) {
    if (board.tripAgain) return Clock::now();
    // A tripped board has nothing left to time. Its deadline has passed, and counting it would
    // keep the loop from sleeping until contact returns.
    if (board.tripped) continue;
    if (board.failsafe.when == relay::Failsafe::When::Heartbeat) {
      const Clock::time_point last = LastSignOfLife(board);
      wake = std::min(wake, last + board.failsafe.after);
    } else if (board.lostSince) {
      wake = std::min(wake, *board.lostSince + board.failsafe.after);
    }
  }
  return wake;
}

// Runs twice in a pass of the loop (Turned calls it too); the flags keep the second run from
// tripping again for the same loss.
void FailsafeFrontEnd::Turn(Hub& hub) {
  const Clock::time_point now = Clock::now();
  for (Board& board : boards_) {
    const std::string& name = board.worker->Name();
    if (Contact(hub, board, now)) {
      if (board.tripped) {
        Log(Level::Notice, name, std::string("failsafe: contact is back (") +
                      (board.failsafe.when == relay::Failsafe::When::Broker ? "the broker" : "a heartbeat") +
                      "): it watches again; nothing switched back");
      }
      board.lostSince.reset();
      board.tripped = false;
      // A board that came back in the meantime is not switched off any more once contact holds.
      board.tripAgain = false;
      continue;
    }
    if (!board.lostSince) {
      // Heartbeats: lost since the last one; the broker: since now.
      board.lostSince = board.failsafe.when == relay::Failsafe::When::Broker
                            ? now
                            : LastSignOfLife(board);
    }
    if (board.tripAgain) {
      board.tripAgain = false;
      Trip(hub, board, LostText(board) + ", and the board is back");
    } else if (!board.tripped && now - *board.lostSince >= board.failsafe.after) {
      board.tripped = true;
      Trip(hub, board, LostText(board));
    }
  }
}

void FailsafeFrontEnd::Trip(Hub& hub, Board& board, const std::string& why) {
  Command command;
  std::string what;
  if (board.failsafe.relays.empty()) {
    command.all = true;
    command.action = Command::Action::Off;
    what = "all off";
  } else {
    command.action = Command::Action::Several;
    for (const int relay : board.failsafe.relays) {
      command.several.emplace_back(relay, Command::Action::Off);
      what += (what.empty() ? "relays " : ", ") + std::to_string(relay);
    }
    what += " off";
  }
  // With a label, ReplaceableTarget gives "", so the command is not one that a later set may
  // replace in a queue.
  command.label = "failsafe";
  Log(Level::Warning, board.worker->Name(), "failsafe tripped: " + why + "; switching " + what);
  Show(board, FailsafeState::Tripped);
  hub.Submit({board.worker->Name(), command, {"failsafe", "its failsafe", "", history::Source::Failsafe, why, "failsafe"}, nullptr});
}

void FailsafeFrontEnd::OnlineChanged(const BoardWorker& worker) {
  for (Board& board : boards_) {
    // Before the trip a returning board needs nothing: its wait is still running and trips it in
    // time.
    if (board.worker == &worker && worker.Online() && board.tripped) board.tripAgain = true;
  }
}

void FailsafeFrontEnd::Recorded(const BoardWorker& worker, const SwitchRecord& record) {
  using history::Source;
  const bool fromAFrontEnd = record.source == Source::Mqtt || record.source == Source::Web || record.source == Source::Socket;
  if (!fromAFrontEnd || record.result != history::Result::Done) return;
  for (Board& board : boards_) {
    // While the loss lasts, a front-end's command leaves the view at tripped; one carried out
    // after contact is back sets it to armed.
    if (board.worker == &worker && !board.tripped) Show(board, FailsafeState::Armed);
  }
}

}  // namespace serve
