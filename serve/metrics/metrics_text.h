// The service's metrics in Prometheus' text format (version 0.0.4): what a
// scrape of GET /metrics returns.
#pragma once

#include "board_protocol.h"
#include "relay_totals.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace serve::metrics {

// The upper bounds of relaypanel_command_duration_seconds' buckets: a
// command and its verifying query take some 30 ms at 9600 baud; a queue, a
// dead time or a silent board make seconds of it.
inline constexpr std::array<double, 9> kDurationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2};

struct Snapshot {
  std::string version;
  struct Board {
    std::string name;
    bool up = false;
    std::array<std::optional<bool>, relay::kRelayCount> on;  // nothing while not known
    std::size_t waiting = 0;  // commands in its queue
  };
  std::vector<Board> boards;
  std::map<history::RelayTotals::Key, history::RelayTotal> totals;
  std::int64_t nowMs = 0;  // for the time on of relays on now
  // board, source, result
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> commands;
  std::array<std::uint64_t, kDurationBuckets.size()> durationBuckets{};  // not cumulative
  std::uint64_t durationCount = 0;
  double durationSum = 0;
  std::optional<bool> mqttConnected;  // nothing: no broker
  std::optional<bool> historyOk;      // nothing: no history
  std::uint64_t historyDropped = 0;   // records its writer had no room for
};

std::string MetricsText(const Snapshot& snapshot);

}  // namespace serve::metrics
