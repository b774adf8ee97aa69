// What a relayctl command line asks of a board, read once: its relays as
// numbers (configured names and groups resolved), the state, scene or
// pulse; and what is wrong with it, or what the configured interlocks
// refuse whatever the board's states, before any port is opened.
#pragma once

#include "board_config.h"
#include "command_line.h"
#include "relay_arguments.h"
#include "report.h"

#include <optional>
#include <string>
#include <variant>

namespace relayctl {

struct PulseAsked {
  int relay = 0;
  relay::Duration length{0};  // its own, or the configured one
  bool given = false;         // on the command line
};

struct Request {
  Command command = Command::Status;
  relay::RelaySelection relays;  // on, off, toggle
  relay::RelayStates state{};    // set
  std::string scene;             // scene
  PulseAsked pulse;              // pulse
};

// `settings`: the configured board at the port, if any (its names, groups,
// scenes and rules; `configPath` names its file in messages). A failed
// Outcome (Usage, NotKnown or Refused) for what cannot be carried out.
std::variant<Request, Outcome> ReadRequest(const CommandLine& line, const relay::BoardSettings* settings,
                                           const std::string& configPath);

// `on` or `off` of the relays selected: the all-on or all-off command, or
// each relay's.
relay::SwitchRequest SwitchRequestFor(const relay::RelaySelection& selection, bool on);

}  // namespace relayctl
