/*
 * Stores switch records and running relay totals in an SQLite file, with a copy of the totals in
 * memory. Open checks the path, opens the connection and has Prepare check the schema version,
 * migrate the file when writing and load the totals. Add then writes a record and the totals it
 * changes in one transaction, and replaces the copy in memory after the commit. Prune and Find
 * work on the rows alone. The connection is opened without SQLite's mutex, so one store must not
 * be used by two threads at once.
 */
#include "history_store.h"

#include "relay_words.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace history {
namespace {

// The schema, from one version to the next: kMigrations[v] brings a file of
// version v to v + 1.
constexpr const char* kMigrations[kSchemaVersion] = {
    R"(CREATE TABLE changes(
         id INTEGER PRIMARY KEY,
         time_ms INTEGER NOT NULL,
         board TEXT NOT NULL,
         action TEXT NOT NULL,
         relays TEXT NOT NULL,
         switched_on TEXT NOT NULL,
         switched_off TEXT NOT NULL,
         states_before TEXT,
         states_after TEXT,
         source TEXT NOT NULL,
         detail TEXT NOT NULL,
         result TEXT NOT NULL,
         reason TEXT NOT NULL);
       CREATE INDEX changes_by_time ON changes(time_ms);
       CREATE INDEX changes_by_board ON changes(board, time_ms);
       CREATE TABLE relay_totals(
         board TEXT NOT NULL,
         relay INTEGER NOT NULL,
         switch_ons INTEGER NOT NULL,
         on_ms INTEGER NOT NULL,
         on_since_ms INTEGER,
         PRIMARY KEY(board, relay));)",
};

// One prepared statement, finalized however the function ends.
class Statement {
 public:
  // A failed prepare leaves the pointer null, so callers test ok() before they bind or step.
  // Finalizing null does nothing.
  Statement(sqlite3* db, const char* sql) { ::sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { ::sqlite3_finalize(statement_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as ListText's result can
  // be passed. Parameters are numbered from 1, result columns from 0.
  void Text(int at, const std::string& text) {
    ::sqlite3_bind_text(statement_, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Number(int at, std::int64_t number) { ::sqlite3_bind_int64(statement_, at, number); }
  void Null(int at) { ::sqlite3_bind_null(statement_, at); }
  // NULL reads as "", so a column where the two differ has to be asked with NullAt first.
  std::string TextAt(int column) const {
    const unsigned char* text = ::sqlite3_column_text(statement_, column);
    return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
  }
  std::int64_t NumberAt(int column) const { return ::sqlite3_column_int64(statement_, column); }
  // To be called before TextAt on the same column: SQLite leaves the type undefined once reading a
  // value has converted it.
  bool NullAt(int column) const { return ::sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// "1,3,16"
std::string ListText(const std::vector<int>& relays) {
  std::string text;
  for (const int relay : relays) text += (text.empty() ? "" : ",") + std::to_string(relay);
  return text;
}

// The reverse of ListText. For "1,3,16" the pieces start at 0, 2 and 4, and the last one ends at
// the text's end. A piece that ParseRelayNumber refuses is left out; an empty text gives an empty
// list.
std::vector<int> ListOf(const std::string& text) {
  std::vector<int> relays;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    if (const auto relay = relay::ParseRelayNumber(text.substr(at, end - at))) relays.push_back(*relay);
    at = end + 1;
  }
  return relays;
}

// Unknown states are stored as NULL, so that Find can tell them from states that are known and all
// off.
void StatesInto(Statement& statement, int at, const std::optional<relay::RelayStates>& states) {
  if (states) {
    statement.Text(at, relay::HexStatesText(*states));
  } else {
    statement.Null(at);
  }
}

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, Mode mode, std::string& error) {
  if (mode == Mode::Write) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code failed;
    if (!folder.empty() && !std::filesystem::exists(folder, failed)) {
      // Missing parents are made with the process's usual mode; just the last folder is narrowed
      // to 0700 below, and a folder that already exists keeps its mode.
      std::filesystem::create_directories(folder, failed);
      if (failed) {
        error = "cannot open " + path + ": cannot make its folder: " + failed.message();
        return nullptr;
      }
      ::chmod(folder.c_str(), 0700);
    }
  }
  if (mode == Mode::Write) {
    // Never written through a link another user planted in the file's
    // place: the file is refused when it is a link, and so is a folder
    // other users may write in, where one could be swapped in between the
    // check and the opening. (SQLite's own SQLITE_OPEN_NOFOLLOW refuses a
    // link anywhere in the path, such as the service's state folder that
    // systemd makes a link for a dynamic user.)
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat holder {};
    // stat follows links, so for a linked folder it is the target that is judged. Its owner must
    // be this user or root. A bare file name has an empty folder, and "." is checked in its place.
    if (::stat(folder.empty() ? "." : folder.c_str(), &holder) == 0 &&
        ((holder.st_mode & S_IWOTH) != 0 || (holder.st_uid != ::geteuid() && holder.st_uid != 0))) {
      error = "cannot open " + path + ": other users may write in its folder (give --history a file in a folder "
              "of this user's own)";
      return nullptr;
    }
    struct stat file {};
    // lstat looks at the link itself, where stat would report the file behind it. A file that does
    // not exist yet passes.
    if (::lstat(path.c_str(), &file) == 0 && S_ISLNK(file.st_mode)) {
      error = "cannot open " + path + ": it is a symbolic link";
      return nullptr;
    }
    // Made here, for its owner only (SQLite would make it 0644 less the
    // umask): its journal files take its mode.
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failed open is not reported here: O_EXCL makes it fail whenever the file already exists,
    // which is the usual case. Other faults show when SQLite opens the path.
    if (made >= 0) ::close(made);
  }
  sqlite3* db = nullptr;
  // Reading does not create the file, so a missing one is an error in that mode.
  const int flags = mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const int opened = ::sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // The store takes the handle before the result is checked, because SQLite usually hands one out
  // even when opening fails, and it must be closed. The destructor does that on each return below.
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, db));
  if (opened != SQLITE_OK) {
    // The system's reason, such as a missing file, says more than SQLite's general message, so it
    // is preferred when there is one.
    const int why = ::sqlite3_system_errno(db);
    error = "cannot open " + path + ": " + (why != 0 ? std::strerror(why) : ::sqlite3_errmsg(db));
    return nullptr;
  }
  ::sqlite3_busy_timeout(db, 2000);
  // Comes after the busy timeout is set, so a lock held by another process is waited for up to two
  // seconds instead of failing at once.
  if (!store->Prepare(mode, error)) return nullptr;
  return store;
}

// sqlite3_close refuses while a statement is still open, so a Statement must not outlive the
// store.
HistoryStore::~HistoryStore() { ::sqlite3_close(db_); }

// Reads the code left by the latest call on this connection; a further call replaces it.
bool HistoryStore::Locked() const {
  const int code = ::sqlite3_errcode(db_);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Must be called before any other SQLite call, which would replace the message. The system's
// reason is added for I/O errors only, since errno may be stale for others.
std::string HistoryStore::Fault(const std::string& what) const {
  const int why = ::sqlite3_system_errno(db_);
  return what + " " + path_ + ": " + ::sqlite3_errmsg(db_) +
         (why != 0 && ::sqlite3_errcode(db_) == SQLITE_IOERR ? std::string(" (") + std::strerror(why) + ")" : "");
}

bool HistoryStore::Execute(const char* sql, std::string& error) {
  if (::sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = Fault("cannot write");
  return false;
}

bool HistoryStore::Prepare(Mode mode, std::string& error) {
  // A newly made file reports user_version 0, so it goes through all the migrations.
  int version = 0;
  {
    // The inner block finalizes this statement before the journal mode is changed, which SQLite
    // does not do while a read is still in progress.
    Statement read(db_, "PRAGMA user_version");
    if (!read.ok() || ::sqlite3_step(read.get()) != SQLITE_ROW) {
      error = Fault("cannot open");
      return false;
    }
    version = static_cast<int>(read.NumberAt(0));
  }
  if (version > kSchemaVersion) {
    error = "cannot open " + path_ + ": it was written by a newer relaypanel (its schema is version " +
            std::to_string(version) + ", this one knows up to " + std::to_string(kSchemaVersion) + ")";
    return false;
  }
  if (mode == Mode::Read) {
    // A connection opened read-only cannot migrate the file, so an older schema is refused here.
    if (version < kSchemaVersion) {
      error = "cannot read " + path_ + ": it is of an earlier version (" + std::to_string(version) +
              "); relayctl serve brings it up to date when it next opens it";
      return false;
    }
    return LoadTotals(error);
  }
  // With WAL, other processes can read while a record is written. NORMAL syncs less often: a power
  // cut may lose the latest commits but does not corrupt the file.
  if (::sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = Fault("cannot open");
    return false;
  }
  if (version < kSchemaVersion) {
    // IMMEDIATE takes the write lock now rather than at the first write, and the single
    // transaction means a failing step leaves the file at its old version.
    if (!Execute("BEGIN IMMEDIATE", error)) return false;
    // A file at version v starts with kMigrations[v]. A schema change therefore needs a new entry
    // at the end, since files already past an entry do not run it again.
    for (int v = version; v < kSchemaVersion; ++v) {
      if (!Execute(kMigrations[v], error)) {
        ::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
    const std::string mark = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!Execute(mark.c_str(), error) || !Execute("COMMIT", error)) {
      ::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  return LoadTotals(error);
}

bool HistoryStore::LoadTotals(std::string& error) {
  Statement read(db_, "SELECT board, relay, switch_ons, on_ms, on_since_ms FROM relay_totals");
  if (!read.ok()) {
    error = Fault("cannot read");
    return false;
  }
  int step = SQLITE_ROW;
  while ((step = ::sqlite3_step(read.get())) == SQLITE_ROW) {
    RelayTotal total{read.NumberAt(2), read.NumberAt(3), std::nullopt};
    // NULL has to stay an absent onSinceMs: NumberAt would read it as 0, a start in 1970.
    if (!read.NullAt(4)) total.onSinceMs = read.NumberAt(4);
    totals_.Set({read.TextAt(0), static_cast<int>(read.NumberAt(1))}, total);
  }
  // The loop also ends on an error, so anything but SQLITE_DONE means the totals are incomplete.
  if (step != SQLITE_DONE) {
    error = Fault("cannot read");
    return false;
  }
  return true;
}

bool HistoryStore::Add(const SwitchRecord& record, std::string& error) {
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  bool written = false;
  // The record is applied to a copy, so that a failed write leaves totals_ in step with the file.
  RelayTotals totals = totals_;
  {
    Statement row(db_,
                  "INSERT INTO changes(time_ms, board, action, relays, switched_on, switched_off, states_before, "
                  "states_after, source, detail, result, reason) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (row.ok()) {
      row.Number(1, record.timeMs);
      row.Text(2, record.board);
      row.Text(3, record.action);
      row.Text(4, ListText(record.relays));
      row.Text(5, ListText(record.switchedOn));
      row.Text(6, ListText(record.switchedOff));
      StatesInto(row, 7, record.before);
      StatesInto(row, 8, record.after);
      row.Text(9, SourceWord(record.source));
      row.Text(10, record.detail);
      row.Text(11, ResultWord(record.result));
      row.Text(12, record.reason);
      written = ::sqlite3_step(row.get()) == SQLITE_DONE;
    }
  }
  // Only the totals that Apply returns for this record are written, not the whole table. A failed
  // insert above ends the loop before the first of them.
  for (const auto& [key, total] : totals.Apply(record)) {
    if (!written) break;
    // Writes the new values themselves and not increments: a relay's first record inserts its row,
    // later ones overwrite it.
    Statement upsert(db_,
                     "INSERT INTO relay_totals(board, relay, switch_ons, on_ms, on_since_ms) VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(board, relay) DO UPDATE SET switch_ons = ?3, on_ms = ?4, on_since_ms = ?5");
    if (!upsert.ok()) {
      written = false;
      break;
    }
    upsert.Text(1, key.first);
    upsert.Number(2, key.second);
    upsert.Number(3, total.switchOns);
    upsert.Number(4, total.onMs);
    if (total.onSinceMs) {
      upsert.Number(5, *total.onSinceMs);
    } else {
      upsert.Null(5);
    }
    written = ::sqlite3_step(upsert.get()) == SQLITE_DONE;
  }
  // The commit can fail as well, so it is checked like the writes. The fault is worded before the
  // rollback, which would replace SQLite's message.
  if (!written || ::sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = Fault("cannot write");
    ::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  // Reached only after the commit, so the totals in memory never run ahead of the file.
  totals_ = std::move(totals);
  return true;
}

// Deletes the oldest rows first, at most `most` in one call, which keeps each write short. A
// result below `most` means no older row is left; 0 is a success. The relay totals are not
// reduced.
std::optional<std::int64_t> HistoryStore::Prune(std::int64_t beforeMs, std::int64_t most, std::string& error) {
  // The subquery carries the limit because DELETE with its own LIMIT exists only in SQLite builds
  // that enable it.
  Statement prune(db_,
                  "DELETE FROM changes WHERE id IN (SELECT id FROM changes WHERE time_ms < ?1 ORDER BY time_ms LIMIT ?2)");
  if (prune.ok()) {
    prune.Number(1, beforeMs);
    prune.Number(2, most);
    if (::sqlite3_step(prune.get()) == SQLITE_DONE) return ::sqlite3_changes64(db_);
  }
  error = Fault("cannot write");
  return std::nullopt;
}

std::optional<std::vector<HistoryRow>> HistoryStore::Find(const HistoryFilter& filter, std::string& error) {
  // The commas around both sides make the match whole numbers: relay 1 looks for ",1," and finds
  // it in ",1,3," but not in ",16,". The start time is included and the end time is not. Rows come
  // newest first, and the id orders those of the same ms.
  Statement find(db_,
                 "SELECT id, time_ms, board, action, relays, switched_on, switched_off, states_before, states_after, "
                 "source, detail, result, reason FROM changes "
                 "WHERE (?1 = '' OR board = ?1) AND (?2 = 0 OR ',' || relays || ',' LIKE '%,' || ?2 || ',%') "
                 "AND (?3 IS NULL OR time_ms >= ?3) AND (?4 IS NULL OR time_ms < ?4) "
                 "ORDER BY time_ms DESC, id DESC LIMIT ?5");
  if (!find.ok()) {
    error = Fault("cannot read");
    return std::nullopt;
  }
  find.Text(1, filter.board);
  find.Number(2, filter.relay);
  // Each absent bound is bound as NULL, which switches off its condition in the query.
  if (filter.sinceMs) find.Number(3, *filter.sinceMs); else find.Null(3);
  if (filter.untilMs) find.Number(4, *filter.untilMs); else find.Null(4);
  find.Number(5, filter.limit);
  std::vector<HistoryRow> rows;
  int step = SQLITE_ROW;
  while ((step = ::sqlite3_step(find.get())) == SQLITE_ROW) {
    HistoryRow row;
    row.id = find.NumberAt(0);
    SwitchRecord& record = row.record;
    record.timeMs = find.NumberAt(1);
    record.board = find.TextAt(2);
    record.action = find.TextAt(3);
    record.relays = ListOf(find.TextAt(4));
    record.switchedOn = ListOf(find.TextAt(5));
    record.switchedOff = ListOf(find.TextAt(6));
    if (!find.NullAt(7)) record.before = relay::ParseHexStates(find.TextAt(7));
    if (!find.NullAt(8)) record.after = relay::ParseHexStates(find.TextAt(8));
    const std::string sourceWord = find.TextAt(9);
    const std::string resultWord = find.TextAt(11);
    const std::optional<Source> source = SourceNamed(sourceWord);
    const std::optional<Result> result = ResultNamed(resultWord);
    // A word this program does not know fails the whole search, naming the row, rather than
    // leaving a gap in the result that nobody would notice.
    if (!source || !result) {
      error = "cannot read " + path_ + ": row " + std::to_string(row.id) + " has a " +
              (source ? "result" : "source") + " this version does not know: " + (source ? resultWord : sourceWord);
      return std::nullopt;
    }
    record.source = *source;
    record.detail = find.TextAt(10);
    record.result = *result;
    record.reason = find.TextAt(12);
    rows.push_back(std::move(row));
  }
  // Rows read before an error are dropped, so a caller gets the full result or nothing.
  if (step != SQLITE_DONE) {
    error = Fault("cannot read");
    return std::nullopt;
  }
  return rows;
}

}  // namespace history
