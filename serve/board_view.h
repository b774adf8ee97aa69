// What the front-ends show of a board: its port and device, whether it
// answers, and its relays as it last answered.
#pragma once

#include "board_config.h"
#include "board_protocol.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace serve {

struct BoardView {
  std::string name;
  std::string port;
  std::string device;
  bool available = false;
  std::array<std::optional<bool>, relay::kRelayCount> on;  // nothing: not known
  std::array<std::string, relay::kRelayCount> names;       // "" when not named
  std::array<bool, relay::kRelayCount> pulses{};           // a pulse is configured
  std::vector<relay::Scene> scenes;                         // as configured
  std::vector<relay::RelayGroup> groups;
  std::vector<relay::Interlock> interlocks;
  // While it is not available: why ("COM1: no such port"), and that in a
  // word for programs: "not-there" or "no-answer" (command.h's CauseWord).
  std::string problem;
  std::string problemCause;
  bool operator==(const BoardView&) const = default;
};

}  // namespace serve
