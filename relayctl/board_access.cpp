/*
 * Hands a parsed request to the one BoardAccess call that carries it out; only Pulse is given
 * `endedBy`.
 */
#include "board_access.h"

namespace relayctl {

Outcome CarryOut(BoardAccess& board, const Request& request, int& endedBy) {
  switch (request.command) {
    case Command::On: return board.Switch(request.relays, true);
    case Command::Off: return board.Switch(request.relays, false);
    case Command::Toggle: return board.Toggle(request.relays);
    case Command::Set: return board.Set(request.state);
    case Command::Scene: return board.Scene(request.scene);
    case Command::Pulse: return board.Pulse(request.pulse, endedBy);
    // Named one by one, without a default, so that a compiler can warn when a new Command has no
    // case here. These four end in Status.
    case Command::Status:
    case Command::List:
    case Command::History:
    case Command::Schedule:
      break;
  }
  return board.Status();
}

}  // namespace relayctl
