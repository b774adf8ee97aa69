// The switching history's file and its readers: rows and each relay's
// totals kept, the filters, pruning, files of other schemas or none at all,
// the times people give, the API's route and relayctl history's output.
#include "built_path.h"
#include "child_process.h"
#include "history_format.h"
#include "history_route.h"
#include "history_store.h"
#include "journal_record.h"
#include "relay_totals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using history::HistoryFilter;
using history::HistoryStore;
using history::SwitchRecord;
using nlohmann::json;

// Times in these tests are milliseconds since 1970 in 64 bits, so an hour is 3,600,000.
constexpr std::int64_t kHour = 3'600'000;
// 2026-12-01T10:00:00Z, in the past of any run
constexpr std::int64_t kTen = 1'796'119'200'000;

// A temporary folder of its own for one test, gone when the object is destroyed. Declare it before
// the stores that keep files in it: locals are destroyed in reverse order, so the stores close
// before their folder is removed.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes over the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/relaypanel-history.XXXXXX";
    path_ = ::mkdtemp(folder);
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  // Only joins the path and makes nothing on disk, so a name may hold folders that do not exist
  // yet, such as deep/er/history.db. An empty name gives the folder itself with a slash at its
  // end.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Builds a record from the words a person would write, with done and no reason as defaults. It
// leaves the before states unset, which is why the API test expects null for them.
SwitchRecord Row(std::int64_t time, std::string board, std::string action, std::vector<int> relays,
                 std::vector<int> on, std::vector<int> off, std::string source, std::string detail,
                 std::string result = "done", std::string reason = "") {
  SwitchRecord record;
  record.timeMs = time;
  record.board = std::move(board);
  record.action = std::move(action);
  record.relays = std::move(relays);
  record.switchedOn = std::move(on);
  record.switchedOff = std::move(off);
  // value() throws on a word that names no source, so a slip in the test data stops the test here
  // instead of storing a different row. The result below works the same way.
  record.source = history::SourceNamed(source).value();
  record.detail = std::move(detail);
  record.result = history::ResultNamed(result).value();
  record.reason = std::move(reason);
  // Only a done change gets states afterwards, and these are default ones, not worked out from the
  // relays switched. Any other result leaves them empty, as the tests of the refused and
  // not-verified rows expect.
  if (record.result == history::Result::Done) record.after = relay::RelayStates{};
  return record;
}

// Six rows over five hours on two boards (ids 1 to 6).
void Fill(HistoryStore& store) {
  // The filters, totals and texts expected further down depend on this order and these times.
  // Relay 3 is on both boards, so board and relay filters can be told apart; relay 13 has the
  // digits of 1 and 3; row 4 was refused and switches nothing; relay 13 is never switched off, so
  // its period stays open.
  const SwitchRecord rows[] = {
      Row(kTen, "bench", "relay 1 on", {1}, {1}, {}, "mqtt", "relaypanel/bench/relay/1/set"),
      Row(kTen + kHour, "bench", "relays 1 off, 3 on", {1, 3}, {3}, {1}, "web", "user relaypanel from 127.0.0.1"),
      Row(kTen + 2 * kHour, "garage", "relay 13 on", {13}, {13}, {}, "socket", "uid 1000 (relayctl, pid 42)"),
      Row(kTen + 3 * kHour, "bench", "relay 4 on", {4}, {}, {}, "web", "from 127.0.0.1", "refused",
          "relay 4 is interlocked with relay 3, which is on"),
      Row(kTen + 4 * kHour, "bench", "relay 3 off", {3}, {}, {3}, "max_on", "on for 10800000 ms"),
      Row(kTen + 5 * kHour, "garage", "relay 3 off", {3}, {}, {3}, "pulse-end", "its pulse ended", "not-verified",
          "COM2: the board does not answer"),
  };
  std::string error;
  // A failed ASSERT returns from Fill alone. The calling test is marked as failed but runs on with
  // fewer rows, so look at this message before those that follow it.
  for (const SwitchRecord& row : rows) ASSERT_TRUE(store.Add(row, error)) << error;
}

// Keeps the order of the rows, so comparing ids checks the sorting as well as the selection.
std::vector<std::int64_t> Ids(const std::vector<history::HistoryRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Relay 1 is switched on at 1000, 1500 and 9000, which makes three switch-ons. The second does not
// move the start of the period, so the off at 4000 adds 4000 - 1000 = 3000 ms, and the off at 4500
// finds no open period to add.
TEST(RelayTotals, CountSwitchOnsAndTimeOnFromTheRecords) {
  history::RelayTotals totals;
  totals.Apply(Row(1000, "b", "", {1}, {1}, {}, "web", ""));
  totals.Apply(Row(1500, "b", "", {1}, {1}, {}, "web", ""));  // on again: no new period
  totals.Apply(Row(4000, "b", "", {1, 2}, {2}, {1}, "web", ""));
  totals.Apply(Row(4500, "b", "", {1}, {}, {1}, "web", ""));  // off again: nothing more
  totals.Apply(Row(9000, "b", "", {1}, {1}, {}, "web", ""));
  const history::RelayTotal one = totals.All().at({"b", 1});
  EXPECT_EQ(one.switchOns, 3);
  EXPECT_EQ(one.onMs, 3000);
  // 3000 ms from the closed period plus 10,000 - 9000 = 1000 ms from the open one. onMs itself
  // holds closed periods only.
  EXPECT_EQ(one.OnMsAt(10'000), 4000) << "the period still going counts up to now";
  EXPECT_EQ(totals.All().at({"b", 2}).OnMsAt(5000), 1000);
  // A relay that no record has switched has no entry at all, rather than one of zeros.
  EXPECT_EQ(totals.All().count({"c", 1}), 0u);
}

TEST(HistoryStore, KeepsRowsAndTotalsAndFindsThemByEachFilter) {
  Scratch scratch;
  // Neither deep nor er exists yet, so this also checks that opening for writing makes the folders
  // on the way.
  const std::string file = scratch.File("deep/er/history.db");
  std::string error;
  {
    // The block closes the writing store before the file is opened again, so what is checked below
    // came from the disk and not from the memory of the first store.
    const auto store = HistoryStore::Open(file, HistoryStore::Mode::Write, error);
    ASSERT_TRUE(store) << error;
    Fill(*store);
  }
  // Only the owner may enter the folder that Open made. The mask keeps the nine permission bits,
  // so a set-group bit inherited from a parent folder does not matter.
  EXPECT_EQ(std::filesystem::status(scratch.File("deep/er")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const auto store = HistoryStore::Open(file, HistoryStore::Mode::Read, error);
  ASSERT_TRUE(store) << error;
  struct Case {
    // In order: board, relay, earliest time, latest time, limit. An empty board, relay 0 or a
    // missing time does not narrow the search.
    HistoryFilter filter;
    std::vector<std::int64_t> ids;  // newest first
  };
  // The earliest time is included and the latest is not. From 11:00 to 13:00 gives rows 3 and 2,
  // without row 4 at exactly 13:00. The limit is counted from the newest row, so 2 gives 6 and 5.
  const Case cases[] = {
      {{}, {6, 5, 4, 3, 2, 1}},
      {{"bench", 0, {}, {}, 100}, {5, 4, 2, 1}},
      {{"", 3, {}, {}, 100}, {6, 5, 2}},
      {{"bench", 3, {}, {}, 100}, {5, 2}},
      {{"", 1, {}, {}, 100}, {2, 1}},
      {{"", 13, {}, {}, 100}, {3}},  // and not a match for relay 1 or 3
      {{"", 0, kTen + kHour, {}, 100}, {6, 5, 4, 3, 2}},
      {{"", 0, {}, kTen + kHour, 100}, {1}},
      {{"", 0, kTen + kHour, kTen + 3 * kHour, 100}, {3, 2}},
      {{"", 0, {}, {}, 2}, {6, 5}},
      {{"nope", 0, {}, {}, 100}, {}},
  };
  for (const Case& c : cases) {
    const auto rows = store->Find(c.filter, error);
    ASSERT_TRUE(rows) << error;
    EXPECT_EQ(Ids(*rows), c.ids) << c.filter.board << " relay " << c.filter.relay << " limit " << c.filter.limit;
  }
  const auto all = store->Find({}, error);
  // Newest first, index 2 is id 4, the refused row, and index 4 below is id 2, which switched two
  // relays.
  const SwitchRecord& refused = (*all)[2].record;
  EXPECT_EQ(refused.result, history::Result::Refused);
  EXPECT_EQ(refused.reason, "relay 4 is interlocked with relay 3, which is on");
  EXPECT_EQ(refused.detail, "from 127.0.0.1");
  EXPECT_FALSE(refused.after);
  EXPECT_EQ((*all)[4].record.relays, (std::vector<int>{1, 3}));
  EXPECT_EQ((*all)[4].record.switchedOff, (std::vector<int>{1}));

  // The totals, as read back from the file.
  const std::map<history::RelayTotals::Key, history::RelayTotal> totals{
      {{"bench", 1}, {1, kHour, std::nullopt}},
      {{"bench", 3}, {1, 3 * kHour, std::nullopt}},
      {{"garage", 3}, {0, 0, std::nullopt}},  // switched off, never seen switched on
      {{"garage", 13}, {1, 0, kTen + 2 * kHour}},
  };
  // Relay 1 of bench was on from 10:00 to 11:00 and relay 3 from 11:00 to 14:00. Relay 13 of
  // garage has been on since 12:00, so it has a start and no closed time yet. Relay 4 is absent
  // because its only row was refused.
  EXPECT_EQ(store->Totals().All(), totals);
}

// Prune takes a time, the most rows to remove in one call, and returns how many it removed. Rows 1
// to 3 are older than 13:00, so with steps of two the calls return 2, 1 and 0. Row 4, at exactly
// 13:00, stays.
TEST(HistoryStore, PrunesOldRowsAndKeepsTheTotals) {
  Scratch scratch;
  std::string error;
  const auto store = HistoryStore::Open(scratch.File("h.db"), HistoryStore::Mode::Write, error);
  ASSERT_TRUE(store) << error;
  Fill(*store);
  // In steps: the oldest first.
  EXPECT_EQ(store->Prune(kTen + 3 * kHour, 2, error), 2);
  EXPECT_EQ(Ids(*store->Find({}, error)), (std::vector<std::int64_t>{6, 5, 4, 3}));
  EXPECT_EQ(store->Prune(kTen + 3 * kHour, 2, error), 1);
  EXPECT_EQ(Ids(*store->Find({}, error)), (std::vector<std::int64_t>{6, 5, 4}));
  EXPECT_EQ(store->Prune(kTen + 3 * kHour, 2, error), 0);
  // A second store on the same file, opened while the first is still open for writing, so the
  // totals are read from the file.
  const auto again = HistoryStore::Open(scratch.File("h.db"), HistoryStore::Mode::Read, error);
  ASSERT_TRUE(again) << error;
  // The only row that switched relay 1 on was row 1, now pruned. A count of 1 therefore cannot
  // come from adding up the rows that are left.
  EXPECT_EQ(again->Totals().All().at({"bench", 1}).switchOns, 1);
}

TEST(HistoryStore, FilesItCannotUseAreRefusedWithTheReason) {
  Scratch scratch;
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
  // Open looks at it.
  std::ofstream(scratch.File("notes.txt")) << "not a database, but some text of mine\n";
  {
    sqlite3* db = nullptr;
    // Made with SQLite directly, since the store would write its own version number. user_version
    // is a number SQLite keeps in the file's header for the application's use; the refusal below
    // quotes it as the schema version.
    ASSERT_EQ(::sqlite3_open(scratch.File("newer.db").c_str(), &db), SQLITE_OK);
    ::sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr);
    ::sqlite3_close(db);
  }
  // A folder where the database should be: the path exists but cannot be opened as a file.
  std::filesystem::create_directory(scratch.File("folder.db"));
  struct Case {
    std::string file;
    HistoryStore::Mode mode;
    std::string reason;
  };
  const Case cases[] = {
      {scratch.File("notes.txt"), HistoryStore::Mode::Write, "file is not a database"},
      {scratch.File("newer.db"), HistoryStore::Mode::Write, "written by a newer relaypanel (its schema is version 7"},
      {scratch.File("newer.db"), HistoryStore::Mode::Read, "written by a newer relaypanel"},
      {scratch.File("missing.db"), HistoryStore::Mode::Read, "cannot open " + scratch.File("missing.db")},
      {scratch.File("folder.db"), HistoryStore::Mode::Write, "cannot open " + scratch.File("folder.db")},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so a message left by one case cannot satisfy the next.
    std::string error;
    EXPECT_FALSE(HistoryStore::Open(c.file, c.mode, error)) << c.file;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  EXPECT_EQ(relaytest::FileText(scratch.File("notes.txt")), "not a database, but some text of mine\n")
      << "a file that is not a history is left as it was";
  // A new file is made at the current schema, and an empty one too.
  std::string error;
  // SQLite takes a file of zero bytes for a database with nothing in it. The order of the two
  // opens matters: the one for writing sets up the schema and closes at the end of its statement,
  // and the one for reading then finds it.
  std::ofstream(scratch.File("empty.db")).flush();
  EXPECT_TRUE(HistoryStore::Open(scratch.File("empty.db"), HistoryStore::Mode::Write, error)) << error;
  EXPECT_TRUE(HistoryStore::Open(scratch.File("empty.db"), HistoryStore::Mode::Read, error)) << error;
}

// Each source and result as the file's columns write it, and back; a word
// the file has that no source is, is said, not shown as another.
TEST(HistoryStore, SourcesAndResultsAsTheirWords) {
  using history::Result;
  using history::Source;
  // Written out by hand instead of asked of the conversion functions, so that a changed word fails
  // here. Files already written hold these words.
  const std::pair<Source, std::string> sources[] = {
      {Source::Mqtt, "mqtt"},         {Source::Web, "web"},           {Source::Socket, "socket"},
      {Source::Schedule, "schedule"}, {Source::Failsafe, "failsafe"}, {Source::PulseEnd, "pulse-end"},
      {Source::MaxOn, "max_on"},      {Source::Restore, "restore"},   {Source::Interlock, "interlock"},
  };
  const std::pair<Result, std::string> results[] = {
      {Result::Done, "done"},       {Result::Refused, "refused"},          {Result::Forbidden, "forbidden"},
      {Result::Invalid, "invalid"}, {Result::NotVerified, "not-verified"},
  };
  Scratch scratch;
  const std::string file = scratch.File("words.db");
  std::string error;
  {
    const auto store = HistoryStore::Open(file, HistoryStore::Mode::Write, error);
    ASSERT_TRUE(store) << error;
    // One row for each source, with the results taken in turn: row 6 has the sixth source and, as
    // 5 % 5 is 0, the first result again. Nine rows thus cover both tables. Times one millisecond
    // apart keep the newest-first order certain.
    for (std::size_t i = 0; i < std::size(sources); ++i) {
      SwitchRecord record = Row(kTen + static_cast<std::int64_t>(i), "bench", "relay 1 on", {1}, {1}, {}, "mqtt", "");
      record.source = sources[i].first;
      record.result = results[i % std::size(results)].first;
      ASSERT_TRUE(store->Add(record, error)) << error;
    }
  }
  // Reads the columns without the store. Going through it both ways would hide a pair of
  // conversions that are wrong in the same way.
  sqlite3* db = nullptr;
  ASSERT_EQ(::sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(::sqlite3_prepare_v2(db, "SELECT source, result FROM changes ORDER BY id", -1, &select, nullptr), SQLITE_OK);
  // The check on i guards the tables against too many rows. Too few would pass this loop, and are
  // caught by the size check on the store's answer below.
  for (std::size_t i = 0; ::sqlite3_step(select) == SQLITE_ROW; ++i) {
    ASSERT_LT(i, std::size(sources));
    EXPECT_EQ(reinterpret_cast<const char*>(::sqlite3_column_text(select, 0)), sources[i].second);
    EXPECT_EQ(reinterpret_cast<const char*>(::sqlite3_column_text(select, 1)), results[i % std::size(results)].second);
  }
  ::sqlite3_finalize(select);
  {
    const auto store = HistoryStore::Open(file, HistoryStore::Mode::Read, error);
    ASSERT_TRUE(store) << error;
    const auto rows = store->Find({}, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), std::size(sources));
    for (std::size_t i = 0; i < rows->size(); ++i) {
      // Newest first.
      const std::size_t written = std::size(sources) - 1 - i;
      // Index 0 is the last row written, number 8: the interlock source, with result 8 % 5 = 3,
      // which is invalid.
      EXPECT_EQ((*rows)[i].record.source, sources[written].first) << sources[written].second;
      EXPECT_EQ((*rows)[i].record.result, results[written % std::size(results)].first);
    }
  }
  ::sqlite3_exec(db, "UPDATE changes SET source = 'telepathy' WHERE id = 2", nullptr, nullptr, nullptr);
  ::sqlite3_close(db);
  // Opening still succeeds, because the unknown word only matters once the row is read. Find then
  // gives no rows at all and names the row, instead of leaving it out.
  const auto store = HistoryStore::Open(file, HistoryStore::Mode::Read, error);
  ASSERT_TRUE(store) << error;
  EXPECT_FALSE(store->Find({}, error));
  EXPECT_NE(error.find("row 2 has a source this version does not know: telepathy"), std::string::npos) << error;
}

// TZ is set to UTC before anything is parsed, so dates without a Z give the same numbers on any
// machine. setenv changes the whole process, including tests that run later in it.
TEST(HistoryTimes, TheFormsPeopleAndProgramsGive) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A fixed present, so the relative forms have exact answers.
  const std::int64_t now = kTen;
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // A length of time counts back from now, so 2h is 08:00 the same day, and a date alone is its
  // midnight, ten hours before now. 20788 days are 1,796,083,200,000 ms, which leaves 36,000,000;
  // one day more would go below zero and is refused. In the last case the multiplication to
  // milliseconds would overflow, so the size must be checked before the result is used.
  const Case cases[] = {
      {"2h", kTen - 2 * kHour},
      {"30m", kTen - 1'800'000},
      {"90s", kTen - 90'000},
      {"7d", kTen - 7 * 24 * kHour},
      {"1796119200000", kTen},
      {"2026-12-01", kTen - 10 * kHour},
      {"2026-12-01 10:00", kTen},
      {"2026-12-01T10:00:30", kTen + 30'000},
      {"2026-12-01T10:00Z", kTen},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2h ago", std::nullopt},
      {"2026-12-01 10", std::nullopt},
      {"3w", std::nullopt},
      {"20788d", 36'000'000},              // 1970-01-01T10:00Z
      {"20789d", std::nullopt},            // before 1970
      {"999999999999999d", std::nullopt},  // and past what 64 bits hold
  };
  for (const Case& c : cases) EXPECT_EQ(history::ParseTime(c.text, now), c.ms) << c.text;
  // The milliseconds are padded to three digits: 7 becomes .007.
  EXPECT_EQ(history::UtcText(kTen + 7), "2026-12-01T10:00:00.007Z");
}

TEST(HistoryRoute, FiltersAndWrongParameters) {
  Scratch scratch;
  std::string error;
  {
    const auto store = HistoryStore::Open(scratch.File("h.db"), HistoryStore::Mode::Write, error);
    ASSERT_TRUE(store) << error;
    Fill(*store);
  }
  struct Case {
    std::map<std::string, std::string> query;
    int status;
    std::string answer;  // the ids newest first, or the error's start
  };
  // The two long numbers are 11:00 and 13:00, so row 4 at 13:00 is again left out. A parameter the
  // route does not know is an error, not ignored, so a misspelt filter cannot pass for an
  // unfiltered answer.
  const Case cases[] = {
      {{}, 200, "6 5 4 3 2 1"},
      {{{"board", "garage"}}, 200, "6 3"},
      {{{"relay", "1"}}, 200, "2 1"},
      {{{"since", "1796122800000"}, {"until", "1796130000000"}}, 200, "3 2"},
      {{{"limit", "1"}}, 200, "6"},
      {{{"relay", "17"}}, 400, "relay: a number from 1 to 16"},
      {{{"limit", "1001"}}, 400, "limit: 1 to 1000"},
      {{{"limit", "0"}}, 400, "limit: 1 to 1000"},
      {{{"since", "soon"}}, 400, "since: a time"},
      {{{"order", "asc"}}, 400, "unknown parameter order"},
  };
  for (const Case& c : cases) {
    const serve::web::HttpReply reply = serve::web::HistoryRoute(c.query, scratch.File("h.db"));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Errors are parsed too: a 400 must carry a JSON body with its message under error.
    const json body = json::parse(reply.body);
    if (c.status != 200) {
      // rfind with position 0 looks only at the start, so this checks a prefix and leaves the rest
      // of the message free to change.
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.answer, 0), 0u) << reply.body;
      continue;
    }
    std::string ids;
    for (const json& row : body["changes"]) ids += (ids.empty() ? "" : " ") + std::to_string(row["id"].get<int>());
    EXPECT_EQ(ids, c.answer);
  }
  const json garage = json::parse(serve::web::HistoryRoute({{"board", "garage"}}, scratch.File("h.db")).body);
  // Compared as parsed JSON, so the order of keys and the spacing do not count. after is null
  // because the row is not-verified.
  EXPECT_EQ(garage["changes"][0], json::parse(R"({"id":6,"time":"2026-12-01T15:00:00.000Z","board":"garage",
      "action":"relay 3 off","relays":[3],"switched_on":[],"switched_off":[3],"before":null,"after":null,
      "source":"pulse-end","detail":"its pulse ended","result":"not-verified",
      "reason":"COM2: the board does not answer"})"));
  // The board filter narrows the totals as well: the first is relay 3 of garage and not one of
  // bench. Relay 13 follows it.
  EXPECT_EQ(garage["totals"][0], json::parse(R"({"board":"garage","relay":3,"switch_ons":0,"on_seconds":0.0})"));
  EXPECT_EQ(garage["totals"][1]["switch_ons"], 1);
  // The open period is counted up to the real clock, so only a lower bound can be checked. 1e6
  // seconds are about eleven and a half days.
  EXPECT_GT(garage["totals"][1]["on_seconds"].get<double>(), 1e6) << "on since 2026-12-01 12:00, and still on: counted up to now";
  // An empty path answers 404 and a path with no file behind it 503, so a client can tell the two
  // apart.
  EXPECT_EQ(serve::web::HistoryRoute({}, "").status, 404);
  EXPECT_EQ(serve::web::HistoryRoute({}, scratch.File("none.db")).status, 503);
}

TEST(JournalRecord, EachRowIsOneEntryWithFieldsToFindItBy) {
  struct Case {
    SwitchRecord record;
    // Whole NAME=value entries, compared in order.
    std::vector<std::string> fields;
  };
  // Each relay gets its own RELAYPANEL_RELAY entry, so a search for relay 3 also finds a change of
  // relays 1 and 3. Empty values give no field: the second record has no relays and no detail, and
  // the first has no reason. A done change has priority 6 and a refused one 4, which in syslog are
  // information and warning.
  const Case cases[] = {
      {Row(kTen, "bench", "relays 1 off, 3 on", {1, 3}, {3}, {1}, "mqtt", "relaypanel/bench/relays/set"),
       {"MESSAGE=bench: relays 1 off, 3 on, by mqtt relaypanel/bench/relays/set: done", "PRIORITY=6",
        "SYSLOG_IDENTIFIER=relayctl", "RELAYPANEL_BOARD=bench", "RELAYPANEL_RELAY=1", "RELAYPANEL_RELAY=3",
        "RELAYPANEL_SOURCE=mqtt", "RELAYPANEL_RESULT=done", "RELAYPANEL_DETAIL=relaypanel/bench/relays/set"}},
      {Row(kTen, "pump-house", "all on", {}, {}, {}, "web", "", "refused", "relays 3 and 4 are interlocked"),
       {"MESSAGE=pump-house: all on, by web: refused (relays 3 and 4 are interlocked)", "PRIORITY=4",
        "SYSLOG_IDENTIFIER=relayctl", "RELAYPANEL_BOARD=pump-house", "RELAYPANEL_SOURCE=web",
        "RELAYPANEL_RESULT=refused", "RELAYPANEL_REASON=relays 3 and 4 are interlocked"}},
  };
  for (const Case& c : cases) EXPECT_EQ(serve::JournalFields(c.record), c.fields);
}

TEST(RelayctlHistory, PrintsTheRowsOldestFirstOrAsJson) {
  Scratch scratch;
  std::string error;
  {
    const auto store = HistoryStore::Open(scratch.File("h.db"), HistoryStore::Mode::Write, error);
    ASSERT_TRUE(store) << error;
    Fill(*store);
  }
  // TZ fixes the times printed, and XDG_STATE_HOME keeps the default path inside the scratch
  // folder, away from the history of whoever runs the tests.
  const std::vector<std::pair<std::string, std::string>> env{{"TZ", "UTC"}, {"XDG_STATE_HOME", scratch.File("state")}};
  // Takes the arguments by value because it puts the program's path in front of them.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), RELAYCTL);
    return relaytest::RunToEnd(args, env, scratch.File(""), std::chrono::seconds(30));
  };
  const relaytest::Finished all = run({"history", "--history", scratch.File("h.db")});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  // Oldest first, the reverse of what the store and the API give. A reason follows the result
  // after a colon, and a row without one ends at the result.
  EXPECT_EQ(all.out,
            "2026-12-01 10:00:00.000  bench  relay 1 on  mqtt relaypanel/bench/relay/1/set  done\n"
            "2026-12-01 11:00:00.000  bench  relays 1 off, 3 on  web user relaypanel from 127.0.0.1  done\n"
            "2026-12-01 12:00:00.000  garage  relay 13 on  socket uid 1000 (relayctl, pid 42)  done\n"
            "2026-12-01 13:00:00.000  bench  relay 4 on  web from 127.0.0.1  refused: relay 4 is interlocked with relay 3, which is on\n"
            "2026-12-01 14:00:00.000  bench  relay 3 off  max_on on for 10800000 ms  done\n"
            "2026-12-01 15:00:00.000  garage  relay 3 off  pulse-end its pulse ended  not-verified: COM2: the board does not answer\n");
  EXPECT_EQ(all.err, "");

  // Rows 2 and 5 match the board and relay. The limit keeps the newest, row 5, even though the
  // output runs from the oldest.
  const relaytest::Finished some =
      run({"history", "--history", scratch.File("h.db"), "--board", "bench", "--relay", "3", "--limit", "1"});
  EXPECT_EQ(some.out, "2026-12-01 14:00:00.000  bench  relay 3 off  max_on on for 10800000 ms  done\n");
  // 14:00 itself is included, which gives rows 5 and 6.
  const relaytest::Finished since =
      run({"history", "--history", scratch.File("h.db"), "--since", "2026-12-01 14:00", "--json"});
  ASSERT_EQ(since.exitCode, 0) << since.err;
  const json answer = json::parse(since.out);
  ASSERT_EQ(answer["changes"].size(), 2u);
  EXPECT_EQ(answer["changes"][0]["id"], 6) << "newest first, as the API";
  // The time filter does not narrow the totals: relays 1 and 3 of bench and 3 and 13 of garage are
  // all there.
  EXPECT_EQ(answer["totals"].size(), 4u);

  // Without --history: the user's file ($XDG_STATE_HOME/relaypanel/history.db).
  std::filesystem::create_directories(scratch.File("state/relaypanel"));
  std::filesystem::copy_file(scratch.File("h.db"), scratch.File("state/relaypanel/history.db"));
  // Thirty characters are the 23 of the time, two spaces and the first five letters of garage:
  // enough to show that the file was found and that row 3 comes first.
  EXPECT_EQ(run({"history", "--board", "garage"}).out.substr(0, 30), "2026-12-01 12:00:00.000  garag");

  // Nothing to show is said, not an error.
  const std::pair<std::vector<std::string>, std::string> nothing[] = {
      {{"--board", "nope"}, "relayctl: no changes of a board nope in " + scratch.File("h.db") +
                                " (it has changes of bench, garage)\n"},
      {{"--since", "2027-01-01"}, "relayctl: no changes in " + scratch.File("h.db") + " match\n"},
  };
  // The message goes to standard error with exit code 0, so a script reading standard output gets
  // an empty list and no failure.
  for (const auto& [args, said] : nothing) {
    std::vector<std::string> words{"history", "--history", scratch.File("h.db")};
    words.insert(words.end(), args.begin(), args.end());
    const relaytest::Finished got = run(words);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, said);
  }

  struct Wrong {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  // Exit code 3 is for a history that cannot be read and 2 for a wrong command line.
  const Wrong wrongs[] = {
      {{"history", "--history", scratch.File("none.db")}, 3, "relayctl: no history at " + scratch.File("none.db")},
      {{"history", "--since", "yesterday"}, 2, "relayctl: --since takes 2h, 30m, 7d, or a date"},
      {{"history", "--relay", "0"}, 2, "relayctl: --relay takes a relay, 1-16: 0"},
      {{"history", "--limit", "none"}, 2, "relayctl: --limit takes a number from 1 up"},
      {{"history", "extra"}, 2, "relayctl: history takes no arguments"},
      {{"status", "--since", "2h"}, 2, "relayctl: --since is for relayctl history"},
  };
  for (const Wrong& w : wrongs) {
    // These runs pass only their own arguments, without the scratch history, so the wrong command
    // lines must be refused for what they say and not for a file.
    const relaytest::Finished got = run(w.args);
    EXPECT_EQ(got.exitCode, w.exitCode) << w.args.back() << ": " << got.err;
    EXPECT_EQ(got.err.rfind(w.said, 0), 0u) << got.err;
    EXPECT_EQ(got.out, "");
  }

  // A file in a folder closed to this user (as the service's is to all but
  // root): said so, not "no history". Root is not kept out.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(scratch.File("closed"));
    // Copied before the folder is closed, since without permissions on it the copy would fail too.
    std::filesystem::copy_file(scratch.File("h.db"), scratch.File("closed/history.db"));
    std::filesystem::permissions(scratch.File("closed"), std::filesystem::perms::none);
    const relaytest::Finished closed = run({"history", "--history", scratch.File("closed/history.db")});
    // Opened again before anything is checked, so that Scratch can remove the folder whatever the
    // checks below find.
    std::filesystem::permissions(scratch.File("closed"), std::filesystem::perms::owner_all);
    EXPECT_EQ(closed.exitCode, 3);
    EXPECT_EQ(closed.err, "relayctl: cannot read " + scratch.File("closed/history.db") +
                              ": permission denied (the service's history is root's: sudo relayctl history)\n");
  }
}

}  // namespace
