/*
 * Gathers what the hub's callbacks report into one snapshot and renders it when asked. Start has
 * to run before the others, because it creates the board entries they look up by name. The text is
 * made from a copy after the lock is released, so formatting never holds up the hub's thread.
 */
#include "metrics_front_end.h"

#include "history_format.h"
#include "history_front_end.h"
#include "hub.h"

#include <algorithm>

namespace serve::metrics {

MetricsFrontEnd::MetricsFrontEnd(const HistoryFrontEnd* history) : history_(history) {
  snapshot_.version = RELAYPANEL_VERSION;
  // Going on from the history's totals keeps the relay counters from falling back to zero at a
  // restart.
  if (history_ != nullptr) totals_ = history_->StartTotals();
}

bool MetricsFrontEnd::Start(Hub& hub, std::string&) {
  std::lock_guard lock(mutex_);
  for (const auto& board : hub.Boards()) snapshot_.boards.push_back({board->Name(), false, {}, 0});
  return true;
}

void MetricsFrontEnd::Show(const BoardWorker& board) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(snapshot_.boards.begin(), snapshot_.boards.end(),
                                  [&](const Snapshot::Board& b) { return b.name == board.Name(); });
  if (found == snapshot_.boards.end()) return;
  found->up = board.Online();
  // Cleared first, so that a board whose states are not known shows none instead of its last ones.
  found->on = {};
  if (board.States()) {
    for (std::size_t i = 0; i < found->on.size(); ++i) found->on[i] = (*board.States())[i];
  }
}

void MetricsFrontEnd::Recorded(const BoardWorker&, const history::SwitchRecord& record) {
  std::lock_guard lock(mutex_);
  totals_.Apply(record);
  ++snapshot_.commands[{record.board, history::SourceWord(record.source), history::ResultWord(record.result)}];
  if (record.seconds) {
    const double seconds = *record.seconds;
    const auto bucket = std::find_if(kDurationBuckets.begin(), kDurationBuckets.end(), [&](double le) { return seconds <= le; });
    // A duration counts only in the first bucket that holds it: 0.03 s goes to the 0.05 one. One
    // above 2 s fits none and shows only in the count and the sum.
    if (bucket != kDurationBuckets.end()) ++snapshot_.durationBuckets[static_cast<std::size_t>(bucket - kDurationBuckets.begin())];
    ++snapshot_.durationCount;
    snapshot_.durationSum += seconds;
  }
}

void MetricsFrontEnd::Turned(Hub& hub) {
  const std::optional<bool> connected = hub.BrokerConnected();
  std::lock_guard lock(mutex_);
  snapshot_.mqttConnected = connected;
  for (const auto& board : hub.Boards()) {
    for (Snapshot::Board& shown : snapshot_.boards) {
      if (shown.name == board->Name()) shown.waiting = board->Waiting();
    }
  }
  if (history_ != nullptr) {
    snapshot_.historyOk = history_->Ok();
    snapshot_.historyDropped = history_->Dropped();
  }
}

std::string MetricsFrontEnd::Text() const {
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    copy = snapshot_;
    // The relay totals live outside snapshot_ and join it only in this copy.
    copy.totals = totals_.All();
  }
  copy.nowMs = history::NowMs();
  return MetricsText(copy);
}

}  // namespace serve::metrics
