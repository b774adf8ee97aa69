// relayctl through a running relayctl serve that holds the board: the same
// commands, output and exit status as with the port held here, the rules
// and the verification the service's. A pulse runs in the service (its
// relay goes off on time even when relayctl is killed); relayctl waits for
// the verified off, and an ending signal meanwhile switches it off at once.
#pragma once

#include "board_config.h"
#include "board_protocol.h"
#include "command_line.h"
#include "device_identity.h"

#include <optional>
#include <string>

namespace relayctl {

struct ServedRequest {
  const CommandLine* options = nullptr;
  std::string port;       // the port asked for ("COM1" or a path); "" with --board only
  std::string boardName;  // --board
  const relay::BoardSettings* settings = nullptr;  // the configuration's board here, if any
  int pulseRelay = 0;
  std::optional<relay::Duration> pulseLength;  // given on the command line
};

// Nothing when no serve holds the board (nor was one given): then relayctl
// opens the port itself. Otherwise the command's exit status, carried out
// through the serve; `endedBy` is the signal that cut a pulse short.
std::optional<int> RunThroughServe(const ServedRequest& request, int& endedBy);

// `list`'s line for a port a serve holds: its board, or nothing.
struct ServedPort {
  std::string board;
  std::string server;  // the socket's path or the URL
  long pid = 0;
  bool answers = false;
  std::optional<relay::RelayStates> states;
};
// The boards of the local serves, by the identity of their devices.
std::vector<std::pair<relay::DeviceIdentity, ServedPort>> LocalServedDevices();

}  // namespace relayctl
