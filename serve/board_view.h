// What the front-ends show of a board: its port and device, whether it
// answers, and its relays as it last answered.
#pragma once

#include "board_protocol.h"

#include <array>
#include <optional>
#include <string>

namespace serve {

struct BoardView {
  std::string name;
  std::string port;
  std::string device;
  bool available = false;
  std::array<std::optional<bool>, relay::kRelayCount> on;  // nothing: not known
  std::array<std::string, relay::kRelayCount> names;       // "" when not named
  std::array<bool, relay::kRelayCount> pulses{};           // a pulse is configured
  bool operator==(const BoardView&) const = default;
};

}  // namespace serve
