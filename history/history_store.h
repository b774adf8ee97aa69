// The history of a service's switching, in one SQLite file: a row for every
// change carried out and every request refused (switch_record.h), and each
// relay's totals (relay_totals.h), kept with the rows in one transaction.
// WAL mode: readers (relayctl history, the API) never hold the writer up,
// and a committed row survives the process being killed (synchronous=NORMAL
// loses only what a power cut catches before the next checkpoint).
//
// The schema's version is PRAGMA user_version: a new file is created at the
// current one, a file of an earlier one is brought up to it, one of a later
// one (a newer relaypanel's) is not touched.
#pragma once

#include "relay_totals.h"
#include "switch_record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace history {

inline constexpr int kSchemaVersion = 1;

// What to read: every filter is optional; newest first, at most `limit`.
struct HistoryFilter {
  std::string board;
  int relay = 0;  // 1-16; 0 for all
  std::optional<std::int64_t> sinceMs;  // UTC ms, inclusive
  std::optional<std::int64_t> untilMs;  // UTC ms, exclusive
  int limit = 100;
};

struct HistoryRow {
  std::int64_t id = 0;
  SwitchRecord record;  // without `seconds`, which is not kept
};

class HistoryStore {
 public:
  enum class Mode { Write, Read };
  // Opens `path` (for Write, creating it, mode 0600, and its folder, mode
  // 0700, when they are not there). For Write, a link in the file's place,
  // or a folder other users may write in (or that belongs to another user
  // than this one and root), is refused. Nothing, with `error` ("cannot open FILE: REASON"), when
  // it cannot be opened, is not a database, or is of a later schema.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, Mode mode, std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::string& Path() const { return path_; }
  // The row and its relays' totals, committed when it returns true.
  bool Add(const SwitchRecord& record, std::string& error);
  // Rows before `beforeMs` removed, the oldest first and at most `most` of
  // them (a long prune in steps does not hold the service up); the totals
  // stay. How many, or nothing with `error`.
  std::optional<std::int64_t> Prune(std::int64_t beforeMs, std::int64_t most, std::string& error);
  std::optional<std::vector<HistoryRow>> Find(const HistoryFilter& filter, std::string& error);
  // As kept with the last row.
  const RelayTotals& Totals() const { return totals_; }
  // Whether the last failure was another connection's lock held beyond the
  // busy timeout (2 s): the same write may work later.
  bool Locked() const;

 private:
  HistoryStore(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  bool Prepare(Mode mode, std::string& error);
  bool LoadTotals(std::string& error);
  bool Execute(const char* sql, std::string& error);
  std::string Fault(const std::string& what) const;

  std::string path_;
  sqlite3* db_;
  RelayTotals totals_;
};

}  // namespace history
