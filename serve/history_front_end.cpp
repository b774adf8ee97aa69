/*
 * Carries records from the hub's thread to a writer thread through waiting_, which mutex_ guards
 * along with the counters and flags beside it. Recorded queues and wakes; Write stores the front
 * record with the mutex released, so a slow file does not block the hub, then counts it in
 * settled_, which AwaitWritten watches. The store itself has no lock: the constructor and
 * StartTotals use it before Start, the writer afterwards. Stop lets the writer empty the queue and
 * joins it.
 */
#include "history_front_end.h"

#include "history_format.h"
#include "journal_record.h"
#include "log.h"

namespace serve {
namespace {
constexpr auto kPruneEvery = std::chrono::hours(24);
constexpr std::int64_t kDayMs = 86'400'000;
// Rows removed in one step: some 20 ms of work; records waiting are
// written between the steps.
constexpr std::int64_t kPruneStep = 5000;
}  // namespace

HistoryFrontEnd::HistoryFrontEnd(std::string path, int days) : path_(std::move(path)), days_(days) {
  std::string error;
  // A failed opening leaves store_ empty, and the writer tries again with the next record.
  store_ = history::HistoryStore::Open(path_, history::HistoryStore::Mode::Write, error);
  if (store_) {
    Worked();
  } else {
    Failed(error);
  }
}

HistoryFrontEnd::~HistoryFrontEnd() { Stop(); }

history::RelayTotals HistoryFrontEnd::StartTotals() const { return store_ ? store_->Totals() : history::RelayTotals{}; }

bool HistoryFrontEnd::Start(Hub&, std::string&) {
  journal_ = StderrIsJournal();
  pruneDue_ = true;
  nextPrune_ = Clock::now() + kPruneEvery;
  writer_ = std::thread([this] { Write(); });
  return true;
}

void HistoryFrontEnd::Turn(Hub&) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (Clock::now() >= nextPrune_) {
      nextPrune_ = Clock::now() + kPruneEvery;
      pruneDue_ = true;
      wake_.notify_one();
    }
    // Told only once the queue is below half (8192 records), so that a queue hovering at its limit
    // does not log in turn after turn. The swap takes the count and sets it back to 0.
    if (waiting_.size() < kMaxWaiting / 2) std::swap(dropped, droppedUntold_);
  }
  if (dropped > 0) {
    LogServe(Level::Warning, "history: " + std::to_string(dropped) + (dropped == 1 ? " record" : " records") +
             " not written: " + std::to_string(kMaxWaiting) + " were waiting for the file (is it locked?)");
  }
}

void HistoryFrontEnd::Recorded(const BoardWorker&, const history::SwitchRecord& record) {
  if (journal_) SendToJournal(JournalFields(record));
  std::lock_guard lock(mutex_);
  if (ending_) return;
  if (waiting_.size() >= kMaxWaiting) {
    ++dropped_;
    ++droppedUntold_;
    return;
  }
  waiting_.push_back(record);
  ++handedIn_;
  wake_.notify_one();
}

void HistoryFrontEnd::Stop() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    wake_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
}

void HistoryFrontEnd::AwaitWritten(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  // Records are settled in the order they came, so a count is enough: with 10 handed in and 7
  // settled, this waits for 3 more, whatever is queued meanwhile.
  const std::uint64_t target = handedIn_;
  written_.wait_for(lock, patience, [&] { return settled_ >= target && !pruneDue_; });
}

void HistoryFrontEnd::Write() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !waiting_.empty() || pruneDue_ || ending_; });
    while (!waiting_.empty()) {
      // Read before the try, under the lock: if the end comes during a try that finds the file
      // locked, the record gets one more try and is then given up.
      const bool ending = ending_;
      // Left first in the queue while it is written: one that waits for
      // another program's lock stays there.
      const history::SwitchRecord record = waiting_.front();
      lock.unlock();
      std::string error;
      bool settled = true;
      if (!store_) store_ = history::HistoryStore::Open(path_, history::HistoryStore::Mode::Write, error);
      if (!store_) {
        Failed(error);
      } else if (!store_->Add(record, error)) {
        // Tried again (each try waits up to the busy timeout), unless the
        // service ends.
        settled = ending || !store_->Locked();
        if (settled) {
          Failed(error);
        } else {
          ok_ = false;
          if (!told_) LogServe(Level::Warning, "history: " + path_ + " is locked by another program: the records wait for it");
          told_ = true;
        }
      } else {
        Worked();
      }
      lock.lock();
      if (settled) {
        // Still the record just tried, as the other thread only adds at the back.
        waiting_.pop_front();
        ++settled_;
        written_.notify_all();
      }
    }
    if (pruneDue_) {
      lock.unlock();
      const bool done = Prune();
      lock.lock();
      if (done) {
        pruneDue_ = false;
        written_.notify_all();
      }
      // Back to the records before the next step. A prune not yet done leaves pruneDue_ set, so
      // the wait above returns at once, and the writer does not end before the prune has.
      continue;
    }
    if (ending_) return;
  }
}

bool HistoryFrontEnd::Prune() {
  if (!store_) return true;
  std::string error;
  // The product is 64 bits wide through kDayMs: 30 days are 2,592,000,000 ms, too many for a
  // 32-bit int.
  const auto pruned = store_->Prune(history::NowMs() - days_ * kDayMs, kPruneStep, error);
  if (!pruned) {
    Failed(error);
    return true;
  }
  pruned_ += *pruned;
  // A full step may have left more: 12,000 old rows go as 5000, 5000 and 2000, and the short step
  // ends the prune.
  if (*pruned == kPruneStep) return false;  // more after the records waiting
  if (pruned_ > 0) {
    LogServe(Level::Info, "history: " + std::to_string(pruned_) + (pruned_ == 1 ? " row" : " rows") + " older than " +
             std::to_string(days_) + " days removed");
  }
  pruned_ = 0;
  return true;
}

void HistoryFrontEnd::Failed(const std::string& error) {
  ok_ = false;
  if (told_) return;
  told_ = true;
  LogServe(Level::Error, "history: " + error + "; serving goes on without a history (--history FILE puts it elsewhere, "
           "--history none turns it off)");
}

void HistoryFrontEnd::Worked() {
  ok_ = true;
  if (told_) LogServe(Level::Notice, "history: writing " + path_ + " again");
  told_ = false;
}

}  // namespace serve
