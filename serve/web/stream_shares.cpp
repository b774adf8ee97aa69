/*
 * Counts the open event streams, in all and by holder, with one mutex over both counts.
 */
#include "stream_shares.h"

namespace serve::web {

std::string StreamShares::Take(const std::vector<std::string>& holders) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return std::to_string(total_) + " event streams are open already";
  // All holders are checked before any is counted, so a refusal leaves nothing to give back.
  for (const std::string& holder : holders) {
    const auto held = held_.find(holder);
    if (held != held_.end() && held->second >= perHolder_) {
      return std::to_string(perHolder_) + " event streams of " + holder + " are open already";
    }
  }
  ++open_;
  for (const std::string& holder : holders) ++held_[holder];
  return {};
}

// Call once for each Take that returned "", with the same holders.
void StreamShares::Give(const std::vector<std::string>& holders) {
  std::lock_guard lock(mutex_);
  --open_;
  for (const std::string& holder : holders) {
    if (--held_[holder] <= 0) held_.erase(holder);
  }
}

}  // namespace serve::web
