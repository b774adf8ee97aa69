// relayctl through a running relayctl serve that holds the board: the same
// commands, output and exit status as with the port held here, the rules
// and the verification the service's. A pulse runs in the service (its
// relay goes off on time even when relayctl is killed); relayctl waits for
// the verified off, and an ending signal meanwhile switches it off at once.
#pragma once

#include "board_access.h"
#include "board_config.h"
#include "board_protocol.h"
#include "command_line.h"
#include "device_identity.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace relayctl {

struct ServedWanted {
  std::string port;       // the port asked for ("COM1" or a path); "" with --board only
  std::string boardName;  // --board
  bool configured = false;  // the configuration here has a board at that port or name
};

// The served board, or why a serve that may hold it could not be used (a
// failed Outcome), or nothing when no serve holds the board (nor was one
// given): then relayctl opens the port itself.
using ServedSearch = std::variant<std::monostate, std::unique_ptr<BoardAccess>, Outcome>;
ServedSearch FindServedBoard(const CommandLine& options, const ServedWanted& wanted);

}  // namespace relayctl
