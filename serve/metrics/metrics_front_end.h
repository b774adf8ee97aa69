// The metrics as a listener of the hub: the boards' states and answers, the
// records of changes (counted, timed, and each relay's totals kept on from
// those the history had), the broker's connection and the history's state.
// Kept under a lock: the hub's thread writes, the web server's read (Text).
#pragma once

#include "front_end.h"
#include "metrics_text.h"

#include <mutex>
#include <string>

namespace serve {
class HistoryFrontEnd;
}

namespace serve::metrics {

class MetricsFrontEnd : public FrontEnd {
 public:
  // `history`: the service's, or null without one; its totals are the start.
  explicit MetricsFrontEnd(const HistoryFrontEnd* history);

  bool Start(Hub& hub, std::string& error) override;
  void Answered(const BoardWorker& board) override { Show(board); }
  void OnlineChanged(const BoardWorker& board) override { Show(board); }
  void Recorded(const BoardWorker& board, const history::SwitchRecord& record) override;
  void Turned(Hub& hub) override;

  // The scrape; any thread.
  std::string Text() const;

 private:
  void Show(const BoardWorker& board);

  const HistoryFrontEnd* history_;
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  history::RelayTotals totals_;
};

}  // namespace serve::metrics
