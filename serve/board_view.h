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

// A relay's next scheduled switch.
struct NextSwitch {
  std::string at;  // in the schedule's zone, with its offset: "2026-12-17T16:05:00+01:00"
  bool on = false;
  int entry = 0;  // the schedule entry's number
  bool operator==(const NextSwitch&) const = default;
};

// A board's failsafe: none configured, armed, or tripped (until a
// front-end's command is carried out).
enum class FailsafeState { None, Armed, Tripped };
// "armed" or "tripped", as JSON and MQTT say it; "" for None.
const char* FailsafeWord(FailsafeState state);

struct BoardView {
  std::string name;
  std::string port;
  std::string device;
  // Which device that is ("136:3@0:25", see device_identity.h); "" when
  // no device is there. Clients on this machine match boards by it.
  std::string deviceId;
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
  // Relays with a schedule: their next switch (nothing when none is due
  // within eight days); relays without: nothing, and `scheduled` false.
  std::array<bool, relay::kRelayCount> scheduled{};
  std::array<std::optional<NextSwitch>, relay::kRelayCount> next;
  FailsafeState failsafe = FailsafeState::None;
  bool operator==(const BoardView&) const = default;
};

}  // namespace serve
