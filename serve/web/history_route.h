// GET /api/history: the service's history file read (history_store.h),
// newest first:
//   ?board=NAME  &relay=N  &since=T  &until=T  &limit=N (1-1000, default 100)
// T as history_format.h's ParseTime takes it ("2h", "2026-12-17T10:00Z", or
// ms since 1970). The answer: {"changes": [rows...], "totals": [{"board",
// "relay", "switch_ons", "on_seconds"}...]} (the totals of the board asked
// for, or of all). 400 for a parameter it does not know or cannot read, 404
// when the service keeps no history, 503 when the file cannot be read.
#pragma once

#include "web_api.h"

#include <map>
#include <string>

namespace serve::web {

HttpReply HistoryRoute(const std::map<std::string, std::string>& query, const std::string& historyFile);

}  // namespace serve::web
