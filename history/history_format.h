// A history row as programs read it (JSON, for the API and relayctl history
// --json) and as people do (one line), and the times they give.
#pragma once

#include "history_store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace history {

// {"id":7,"time":"2026-12-17T10:00:00.123Z","board":"bench","action":"relay 5 on",
//  "relays":[5],"switched_on":[5],"switched_off":[],"before":"0000","after":"0800",
//  "source":"mqtt","detail":"relaypanel/bench/relay/5/set","result":"done"}
// ("before"/"after" null when not known; "reason" only when there is one).
nlohmann::ordered_json RowJson(const HistoryRow& row);

// {"changes": [rows, as found], "totals": [{"board","relay","switch_ons",
// "on_seconds"}...]}: the totals of `filter`'s board and relay (all
// without), the time on up to `nowMs`. What GET /api/history and relayctl
// history --json answer.
nlohmann::ordered_json HistoryJson(const std::vector<HistoryRow>& rows, const RelayTotals& totals,
                                   const HistoryFilter& filter, std::int64_t nowMs);

// "2026-12-17 11:00:00.123  bench  relay 5 on  mqtt relaypanel/bench/relay/5/set  done",
// the time in local time; a result other than done with its reason.
std::string RowLine(const HistoryRow& row);

// "2026-12-17T10:00:00.123Z"
std::string UtcText(std::int64_t ms);

// A time as given to --since/--until or the API: "2h", "30m", "90s", "7d"
// (that long before `nowMs`), a number of ms since 1970, or a date in local
// time ("2026-12-17", "2026-12-17 10:00", "2026-12-17T10:00:00"); UTC when
// it ends in Z. Nothing when it is none of these, or an age from before
// 1970.
std::optional<std::int64_t> ParseTime(const std::string& text, std::int64_t nowMs);

std::int64_t NowMs();

}  // namespace history
