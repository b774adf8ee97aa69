/*
 * Answers a history query by turning its parameters into a filter, then reading the matching rows
 * and the totals from the file as JSON. The whole query is checked before the file is opened, and
 * the first bad parameter ends the request.
 */
#include "history_route.h"

#include "history_format.h"
#include "history_store.h"
#include "relay_words.h"

namespace serve::web {
namespace {

HttpReply Error(int status, const std::string& text) { return {status, "application/json", ErrorJson(text), 0}; }

}  // namespace

HttpReply HistoryRoute(const std::map<std::string, std::string>& query, const std::string& historyFile) {
  if (historyFile.empty()) return Error(404, "this relayctl serve keeps no history (--history none)");
  history::HistoryFilter filter;
  // The clock is read once, so that since and until are both measured from the same instant.
  const std::int64_t now = history::NowMs();
  for (const auto& [key, value] : query) {
    if (key == "board") {
      filter.board = value;
    } else if (key == "relay") {
      const std::optional<int> relay = relay::ParseRelayNumber(value);
      if (!relay) return Error(400, "relay: a number from 1 to 16");
      filter.relay = *relay;
    } else if (key == "since" || key == "until") {
      const std::optional<std::int64_t> time = history::ParseTime(value, now);
      if (!time) return Error(400, key + ": a time such as 2h, 2026-12-17T10:00Z, or ms since 1970");
      (key == "since" ? filter.sinceMs : filter.untilMs) = time;
    } else if (key == "limit") {
      // Four digits at most keep std::stoi within range. Anything else becomes 0 and fails the
      // range check: "0100" is taken as 100, "01000" is refused.
      const bool digits = !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
      const int limit = digits ? std::stoi(value) : 0;
      if (limit < 1 || limit > 1000) return Error(400, "limit: 1 to 1000");
      filter.limit = limit;
    } else {
      return Error(400, "unknown parameter " + key + ": board, relay, since, until or limit");
    }
  }
  std::string error;
  const auto store = history::HistoryStore::Open(historyFile, history::HistoryStore::Mode::Read, error);
  // A store that did not open yields no rows, so both failures leave by the 503 below, and the
  // store is there when Totals is called.
  const auto rows = store ? store->Find(filter, error) : std::nullopt;
  if (!rows) return Error(503, error);
  return {200, "application/json", history::HistoryJson(*rows, store->Totals(), filter, now).dump(), 0};
}

}  // namespace serve::web
