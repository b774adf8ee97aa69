// Each relay's wear and use, from the records of its changes: how often it
// was switched on, and how long it has been on in all. A relay counts as on
// from the record that switched it on to the one that switched it off.
#pragma once

#include "switch_record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace history {

struct RelayTotal {
  std::int64_t switchOns = 0;
  std::int64_t onMs = 0;                  // the periods on that have ended
  std::optional<std::int64_t> onSinceMs;  // on since then (UTC ms), while on
  // onMs with the period still going, up to `nowMs`.
  std::int64_t OnMsAt(std::int64_t nowMs) const;
  bool operator==(const RelayTotal&) const = default;
};

class RelayTotals {
 public:
  using Key = std::pair<std::string, int>;  // board, relay
  // The relays `record` changed, with what they hold now.
  std::vector<std::pair<Key, RelayTotal>> Apply(const SwitchRecord& record);
  void Set(const Key& key, const RelayTotal& total) { totals_[key] = total; }
  const std::map<Key, RelayTotal>& All() const { return totals_; }

 private:
  std::map<Key, RelayTotal> totals_;
};

}  // namespace history
