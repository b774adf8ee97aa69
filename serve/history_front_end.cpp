#include "history_front_end.h"

#include "history_format.h"
#include "journal_record.h"
#include "log.h"

namespace serve {
namespace {
constexpr auto kPruneEvery = std::chrono::hours(24);
constexpr std::int64_t kDayMs = 86'400'000;
// Rows removed in one turn of the loop: some 20 ms of work; the rest in the
// turns after.
constexpr std::int64_t kPruneStep = 5000;
}  // namespace

HistoryFrontEnd::HistoryFrontEnd(std::string path, int days) : path_(std::move(path)), days_(days) {
  std::string error;
  store_ = history::HistoryStore::Open(path_, history::HistoryStore::Mode::Write, error);
  if (store_) {
    Worked();
  } else {
    Failed(error);
  }
}

history::RelayTotals HistoryFrontEnd::StartTotals() const { return store_ ? store_->Totals() : history::RelayTotals{}; }

bool HistoryFrontEnd::Start(Hub&, std::string&) {
  journal_ = StderrIsJournal();
  Prune();
  return true;
}

void HistoryFrontEnd::Turn(Hub&) {
  if (Clock::now() >= nextPrune_) Prune();
}

void HistoryFrontEnd::Prune() {
  nextPrune_ = Clock::now() + kPruneEvery;
  if (!store_) return;
  std::string error;
  const auto pruned = store_->Prune(history::NowMs() - days_ * kDayMs, kPruneStep, error);
  if (!pruned) return Failed(error);
  pruned_ += *pruned;
  if (*pruned == kPruneStep) {
    nextPrune_ = Clock::now();  // more in the next turn
    return;
  }
  if (pruned_ > 0) {
    LogServe("history: " + std::to_string(pruned_) + (pruned_ == 1 ? " row" : " rows") + " older than " +
             std::to_string(days_) + " days removed");
  }
  pruned_ = 0;
}

void HistoryFrontEnd::Recorded(const BoardWorker&, const history::SwitchRecord& record) {
  if (journal_) SendToJournal(JournalFields(record));
  std::string error;
  if (!store_) {
    store_ = history::HistoryStore::Open(path_, history::HistoryStore::Mode::Write, error);
    if (!store_) return Failed(error);
  }
  if (!store_->Add(record, error)) return Failed(error);
  Worked();
}

void HistoryFrontEnd::Failed(const std::string& error) {
  ok_ = false;
  if (told_) return;
  told_ = true;
  LogServe("history: " + error + "; serving goes on without a history (--history FILE puts it elsewhere, "
           "--history none turns it off)");
}

void HistoryFrontEnd::Worked() {
  ok_ = true;
  if (told_) LogServe("history: writing " + path_ + " again");
  told_ = false;
}

}  // namespace serve
