// Which of a serve's boards a client means. Port names ("COM1") and board
// names are each user's and each service's own, so a serve found by
// looking on this machine is used only for the very device the client's
// own port leads to; names count only where the user chose the server
// (--server, $RELAYPANEL_SERVER), whose naming they then meant.
#pragma once

#include "device_identity.h"
#include "served_board.h"

#include <functional>
#include <optional>
#include <string>

namespace client {

struct WantedBoard {
  // The port as the client names it ("COM1" or a device path); "" when the
  // board is asked for by its name alone.
  std::string port;
  // The device that port leads to here; nothing when it leads to none
  // (not mapped, missing, not a character device).
  std::optional<relay::DeviceIdentity> device;
  // A board name (--board); "" when none.
  std::string name;
  // The client's own configuration has no board of that name, so the name
  // can only be a serve's.
  bool nameOnlyServed = false;
};

// What the client asks for, with `device` read from its own port.
WantedBoard WantedFor(const std::string& port, const std::string& name, bool nameOnlyServed);

enum class ServerChoice {
  Found,         // a local socket found by looking: by device only
  GivenLocal,    // a socket the user named: its names, or the same device
  GivenRemote,   // a URL the user named: its names
};

// Whether `board` of a serve chosen as `choice` is the one wanted:
// - Found: the same device as the client's port (never by a port's name,
//   never when the client's port leads to no device); by the board name
//   only when the client's configuration has no board of that name.
// - GivenLocal, GivenRemote: the board of that name; or, without a name,
//   the board the serve calls by the client's port name (any letter case);
//   for a local socket also the same device.
bool IsWanted(const ServedBoard& board, const WantedBoard& wanted, ServerChoice choice);

// IsWanted bound to its arguments, for FindServer.
std::function<bool(const ServedBoard&)> Matcher(WantedBoard wanted, ServerChoice choice);

}  // namespace client
