/*
 * Turns switch records into running totals per relay: Apply moves the totals of the switched
 * relays forward, and OnMsAt adds a period still going without storing it. Periods come out right
 * only when records are applied in time order.
 */
#include "relay_totals.h"

#include <algorithm>

namespace history {

std::int64_t RelayTotal::OnMsAt(std::int64_t nowMs) const {
  return onMs + (onSinceMs ? std::max<std::int64_t>(0, nowMs - *onSinceMs) : 0);
}

std::vector<std::pair<RelayTotals::Key, RelayTotal>> RelayTotals::Apply(const SwitchRecord& record) {
  std::vector<std::pair<Key, RelayTotal>> changed;
  for (const int relay : record.switchedOn) {
    RelayTotal& total = totals_[{record.board, relay}];
    ++total.switchOns;
    // A relay already on keeps its first start, though the switch-on still counts.
    if (!total.onSinceMs) total.onSinceMs = record.timeMs;
    changed.emplace_back(Key{record.board, relay}, total);
  }
  for (const int relay : record.switchedOff) {
    RelayTotal& total = totals_[{record.board, relay}];
    // On at 1000 and off at 4000 adds 3000; a clock set back in between adds 0.
    if (total.onSinceMs) total.onMs += std::max<std::int64_t>(0, record.timeMs - *total.onSinceMs);
    total.onSinceMs.reset();
    changed.emplace_back(Key{record.board, relay}, total);
  }
  return changed;
}

}  // namespace history
