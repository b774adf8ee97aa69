/*
 * Renders a snapshot as Prometheus text, family by family: a header first, then its samples. It
 * reads nothing but the snapshot, so no lock is needed here and equal snapshots give equal text.
 * What is not known is left out, while a relay counter without a total is written as 0.
 */
#include "metrics_text.h"

#include <cstdio>

namespace serve::metrics {
namespace {

// A label's value: backslash, quote and newline escaped.
std::string Escaped(const std::string& value) {
  // Unescaped, a quote in a board's name would end the label early and make the line unreadable to
  // the scraper: a"b has to go out as a\"b.
  std::string text;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

std::string Number(double value) {
  char text[32];
  // Fifteen digits print 0.1 as 0.1, where seventeen would give 0.10000000000000001. The longest
  // result, with sign, point and exponent, fits the 32 bytes.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// The format wants a family's samples in one group below its header. This is why the boards are
// looped over again for each family, not once for all of them.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string RelayLabels(const std::string& board, int relay) {
  return "{board=\"" + Escaped(board) + "\",relay=\"" + std::to_string(relay) + "\"}";
}

}  // namespace

std::string MetricsText(const Snapshot& snapshot) {
  std::string out;
  Family(out, "relaypanel_build_info", "gauge", "The version of relayctl serve, as a label.");
  // The information is in the label; the value is a constant 1.
  out += "relaypanel_build_info{version=\"" + Escaped(snapshot.version) + "\"} 1\n";

  Family(out, "relaypanel_board_up", "gauge", "Whether the board answers (1) or not (0).");
  for (const auto& board : snapshot.boards) {
    out += "relaypanel_board_up{board=\"" + Escaped(board.name) + "\"} " + (board.up ? "1" : "0") + "\n";
  }

  Family(out, "relaypanel_commands_waiting", "gauge", "Commands in the board's queue, not yet sent.");
  for (const auto& board : snapshot.boards) {
    out += "relaypanel_commands_waiting{board=\"" + Escaped(board.name) + "\"} " + std::to_string(board.waiting) + "\n";
  }

  Family(out, "relaypanel_relay_on", "gauge", "Whether the relay is on (1) or off (0), as the board last answered.");
  for (const auto& board : snapshot.boards) {
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const auto on = board.on[static_cast<std::size_t>(relay - 1)];
      // An unknown state gives no sample, since a 0 would claim that the relay is off.
      if (on) out += "relaypanel_relay_on" + RelayLabels(board.name, relay) + " " + (*on ? "1" : "0") + "\n";
    }
  }

  Family(out, "relaypanel_relay_switch_ons_total", "counter", "How often the relay was switched on (its contacts' wear).");
  for (const auto& board : snapshot.boards) {
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const auto found = snapshot.totals.find({board.name, relay});
      // A relay that has no total yet still gets a 0, so its series exists before the first
      // switching and that first step shows as an increase.
      const std::int64_t count = found == snapshot.totals.end() ? 0 : found->second.switchOns;
      out += "relaypanel_relay_switch_ons_total" + RelayLabels(board.name, relay) + " " + std::to_string(count) + "\n";
    }
  }

  Family(out, "relaypanel_relay_on_seconds_total", "counter", "How long the relay has been on in all, in seconds.");
  for (const auto& board : snapshot.boards) {
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const auto found = snapshot.totals.find({board.name, relay});
      // The total is worked out for the snapshot's time, so a relay that is on keeps growing
      // between scrapes without any new record.
      const std::int64_t ms = found == snapshot.totals.end() ? 0 : found->second.OnMsAt(snapshot.nowMs);
      // The family is in seconds: 1500 ms are written as 1.5.
      out += "relaypanel_relay_on_seconds_total" + RelayLabels(board.name, relay) + " " +
             Number(static_cast<double>(ms) / 1000.0) + "\n";
    }
  }

  Family(out, "relaypanel_commands_total", "counter", "Commands and changes, by board, source and result.");
  for (const auto& [key, count] : snapshot.commands) {
    // Only combinations that have occurred are in the map, and its key order keeps the lines in
    // the same order from scrape to scrape.
    const auto& [board, source, result] = key;
    out += "relaypanel_commands_total{board=\"" + Escaped(board) + "\",source=\"" + Escaped(source) + "\",result=\"" +
           Escaped(result) + "\"} " + std::to_string(count) + "\n";
  }

  Family(out, "relaypanel_command_duration_seconds", "histogram",
         "From a command's arrival to its verified end (or its refusal).");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    // The format wants each bucket to include the smaller ones, while the snapshot counts them
    // apart: 2, 0, 3 go out as 2, 2, 5.
    cumulative += snapshot.durationBuckets[i];
    out += "relaypanel_command_duration_seconds_bucket{le=\"" + Number(kDurationBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // Taken from the count and not from `cumulative`, which lacks the durations above the last
  // bound. The format requires this bucket to equal _count.
  out += "relaypanel_command_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(snapshot.durationCount) + "\n";
  out += "relaypanel_command_duration_seconds_sum " + Number(snapshot.durationSum) + "\n";
  out += "relaypanel_command_duration_seconds_count " + std::to_string(snapshot.durationCount) + "\n";

  // Without a broker the whole family is absent, which a reader can tell from a 0 for a lost
  // connection.
  if (snapshot.mqttConnected) {
    Family(out, "relaypanel_mqtt_connected", "gauge", "Whether the MQTT broker is connected.");
    out += std::string("relaypanel_mqtt_connected ") + (*snapshot.mqttConnected ? "1" : "0") + "\n";
  }
  // The dropped count hangs on the same test: without a history its 0 would say nothing.
  if (snapshot.historyOk) {
    Family(out, "relaypanel_history_ok", "gauge", "Whether the history file was written (1) or fails (0).");
    out += std::string("relaypanel_history_ok ") + (*snapshot.historyOk ? "1" : "0") + "\n";
    Family(out, "relaypanel_history_records_dropped_total", "counter",
           "Records not written to the history: its writer's queue was full.");
    out += "relaypanel_history_records_dropped_total " + std::to_string(snapshot.historyDropped) + "\n";
  }
  return out;
}

}  // namespace serve::metrics
