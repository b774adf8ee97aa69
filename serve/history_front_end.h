// The switching history as a listener of the hub: every record a worker
// makes (switch_record.h) goes to the journal where stderr is the journal,
// and to the history file (history_store.h) through a writer thread of its
// own, so that a slow or locked file never holds the boards up. Its queue
// is bounded: a record that finds it full is not written, and those are
// counted (Dropped), said once a burst. A file that cannot be opened or
// written is said once, with the reason, and serving goes on without it
// (the boards matter more than the record); it is tried again with the
// next record, and said again once it works. Rows older than `days` go at
// the start and once a day.
#pragma once

#include "front_end.h"
#include "history_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace serve {

class HistoryFrontEnd : public FrontEnd {
 public:
  // Records waiting for the writer at most: some minutes of switching at
  // the protocol's 50 commands a second.
  static constexpr std::size_t kMaxWaiting = 16384;

  // Opens `path` at once (the totals are read from it): Ok() says whether
  // it could be.
  HistoryFrontEnd(std::string path, int days);
  ~HistoryFrontEnd() override;

  bool Start(Hub& hub, std::string& error) override;
  Clock::time_point NextWake() const override { return nextPrune_; }
  void Turn(Hub& hub) override;
  void Recorded(const BoardWorker& board, const history::SwitchRecord& record) override;
  // Writes what waits, then ends the writer.
  void Stop() override;
  std::string StatusNote() const override { return ok_ ? "" : "history failing"; }

  // Whether the last write (or the opening) worked; any thread.
  bool Ok() const { return ok_; }
  // Records not written because the writer's queue was full; any thread.
  std::uint64_t Dropped() const { return dropped_; }
  // Waits (any thread) until every record handed in before the call is
  // written or given up on, and a prune that is due is done, or `patience`
  // has passed: a reader of the file then finds what was switched before it
  // asked, and nothing older than the history's days.
  void AwaitWritten(std::chrono::milliseconds patience);
  // The totals as the file had them when it was opened.
  history::RelayTotals StartTotals() const;
  const std::string& Path() const { return path_; }

 private:
  void Write();
  // On the writer's thread. Prune: whether it is done (else a step is).
  bool Prune();
  void Failed(const std::string& error);
  void Worked();

  std::string path_;
  int days_;
  std::unique_ptr<history::HistoryStore> store_;  // the writer's, once it runs
  std::atomic<bool> ok_{false};
  std::atomic<std::uint64_t> dropped_{0};
  bool told_ = false;  // the failure said, until it works again
  bool journal_ = false;
  Clock::time_point nextPrune_ = Clock::time_point::max();
  std::int64_t pruned_ = 0;  // rows removed in this day's prune so far

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: records, a prune, the end
  std::condition_variable written_;  // AwaitWritten
  std::deque<history::SwitchRecord> waiting_;
  std::uint64_t handedIn_ = 0;  // records queued so far
  std::uint64_t settled_ = 0;   // of them written or given up on
  bool pruneDue_ = false;
  bool ending_ = false;
  std::uint64_t droppedUntold_ = 0;
  std::thread writer_;
};

}  // namespace serve
