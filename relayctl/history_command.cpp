/*
 * Answers the history command from a file: turns the options into a filter, picks the file, opens
 * it for reading and prints what it finds as JSON or as lines. The result goes to stdout and
 * messages to stderr, so the output can be piped. The status is 2 for a bad option value, 3 when
 * the history cannot be read, and 0 even when nothing matches.
 */
#include "history_command.h"

#include "history_format.h"
#include "history_path.h"
#include "history_store.h"
#include "relay_words.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

namespace relayctl {
namespace {

int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "relayctl: %s\n", what.c_str());
  return status;
}

// The given file, else the first of the usual ones that is there (or that
// this user may not look at: the system service's is root's).
std::string FileToRead(const CommandLine& line) {
  if (!line.history.empty()) return line.history;
  const std::vector<std::string> candidates = history::HistoryCandidates();
  for (const std::string& file : candidates) {
    struct stat found {};
    if (::stat(file.c_str(), &found) == 0 || errno == EACCES) return file;
  }
  // With none there, the first candidate is returned all the same, so that the caller's message
  // can name a place. The list must not be empty.
  return candidates.front();
}

}  // namespace

int RunHistory(const CommandLine& line) {
  history::HistoryFilter filter;
  filter.board = line.board;
  // Taken once, so that both time bounds and the JSON go by the same moment.
  const std::int64_t now = history::NowMs();
  if (!line.relay.empty()) {
    const std::optional<int> relay = relay::ParseRelayNumber(line.relay);
    if (!relay) return Fail(2, "--relay takes a relay, 1-16: " + line.relay + " (see relayctl --help)");
    filter.relay = *relay;
  }
  for (const auto& [given, into, name] : {std::tuple{&line.since, &filter.sinceMs, "--since"},
                                          std::tuple{&line.until, &filter.untilMs, "--until"}}) {
    // An option not given leaves its bound unset, which means no bound on that side.
    if (given->empty()) continue;
    *into = history::ParseTime(*given, now);
    if (!*into) {
      return Fail(2, std::string(name) + " takes 2h, 30m, 7d, or a date such as 2026-12-17 or 2026-12-17 10:00: " +
                         *given + " (see relayctl --help)");
    }
  }
  if (!line.limit.empty()) {
    // Six digits at most keep stoi in range: 999999 passes, while 1000000, -5 and abc become 0 and
    // are refused below along with 0 itself.
    const bool digits = line.limit.size() <= 6 && line.limit.find_first_not_of("0123456789") == std::string::npos;
    filter.limit = digits ? std::stoi(line.limit) : 0;
    if (filter.limit < 1) return Fail(2, "--limit takes a number from 1 up: " + line.limit + " (see relayctl --help)");
  }
  const std::string file = FileToRead(line);
  struct stat found {};
  // Told apart from a missing file, since the way out is a different one.
  if (::stat(file.c_str(), &found) != 0 && errno == EACCES) {
    return Fail(3, "cannot read " + file + ": permission denied (the service's history is root's: sudo relayctl history)");
  }
  if (::stat(file.c_str(), &found) != 0) {
    return Fail(3, "no history at " + file + " (relayctl serve keeps one there; --history FILE reads another)");
  }
  std::string error;
  const auto store = history::HistoryStore::Open(file, history::HistoryStore::Mode::Read, error);
  // A failed open and a failed search both end as nullopt, with one report for the two.
  auto rows = store ? store->Find(filter, error) : std::nullopt;
  if (!rows) return Fail(3, error);
  if (line.json) {
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
    const std::string text = history::HistoryJson(*rows, store->Totals(), filter, now)
                                 .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    return 0;
  }
  if (rows->empty() && !line.quiet) {
    // Nothing to show is said, with the boards the file knows where one
    // was asked for that it does not.
    std::set<std::string> boards;
    // Keys start with the board's name, and the set keeps each name once.
    for (const auto& [key, total] : store->Totals().All()) boards.insert(key.first);
    std::string known;
    for (const std::string& board : boards) known += (known.empty() ? "" : ", ") + board;
    // The limit is left out: being at least 1, it cannot empty the result by itself.
    const bool filtered = !line.board.empty() || filter.relay != 0 || filter.sinceMs || filter.untilMs;
    std::string said = filtered ? "no changes in " + file + " match" : "no changes in " + file + " yet";
    if (!line.board.empty() && boards.count(line.board) == 0) {
      said = "no changes of a board " + line.board + " in " + file + (known.empty() ? "" : " (it has changes of " + known + ")");
    }
    std::fprintf(stderr, "relayctl: %s\n", said.c_str());
  }
  // Oldest first, as a log reads.
  std::reverse(rows->begin(), rows->end());
  for (const history::HistoryRow& row : *rows) std::printf("%s\n", history::RowLine(row).c_str());
  return 0;
}

}  // namespace relayctl
