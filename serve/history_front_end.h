// The switching history as a listener of the hub: every record a worker
// makes (switch_record.h) is written to the history file (history_store.h)
// before its answer goes out, and to the journal where stderr is the
// journal. A file that cannot be opened or written is said once, with the
// reason, and serving goes on without it (the boards matter more than the
// record); it is tried again with the next record, and said again once it
// works. Rows older than `days` go at the start and once a day.
#pragma once

#include "front_end.h"
#include "history_store.h"

#include <atomic>
#include <memory>
#include <string>

namespace serve {

class HistoryFrontEnd : public FrontEnd {
 public:
  // Opens `path` at once (the totals are read from it): Ok() says whether
  // it could be.
  HistoryFrontEnd(std::string path, int days);

  bool Start(Hub& hub, std::string& error) override;
  Clock::time_point NextWake() const override { return nextPrune_; }
  void Turn(Hub& hub) override;
  void Recorded(const BoardWorker& board, const history::SwitchRecord& record) override;
  std::string StatusNote() const override { return ok_ ? "" : "history failing"; }

  // Whether the last write (or the opening) worked; any thread.
  bool Ok() const { return ok_; }
  // The totals as the file had them when it was opened.
  history::RelayTotals StartTotals() const;
  const std::string& Path() const { return path_; }

 private:
  void Prune();
  void Failed(const std::string& error);
  void Worked();

  std::string path_;
  int days_;
  std::unique_ptr<history::HistoryStore> store_;
  std::atomic<bool> ok_{false};
  bool told_ = false;  // the failure said, until it works again
  bool journal_ = false;
  Clock::time_point nextPrune_ = Clock::time_point::max();
  std::int64_t pruned_ = 0;  // rows removed in this day's prune so far
};

}  // namespace serve
