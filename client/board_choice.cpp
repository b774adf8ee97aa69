/*
 * Decides whether a served board is the one a client asked for. WantedFor gathers the request,
 * IsWanted judges it by how the server was chosen, and Matcher packs both into a predicate.
 */
#include "board_choice.h"

#include <strings.h>

namespace client {

WantedBoard WantedFor(const std::string& port, const std::string& name, bool nameOnlyServed) {
  WantedBoard wanted;
  wanted.port = port;
  wanted.name = name;
  wanted.nameOnlyServed = nameOnlyServed;
  if (!port.empty()) wanted.device = relay::IdentityOfPort(port);
  return wanted;
}

bool IsWanted(const ServedBoard& board, const WantedBoard& wanted, ServerChoice choice) {
  // Both identities must be known: two missing ones don't count as the same device.
  const bool sameDevice = wanted.device && board.identity && *wanted.device == *board.identity;
  if (choice == ServerChoice::Found) {
    if (wanted.nameOnlyServed) return !wanted.name.empty() && board.name == wanted.name;
    return sameDevice;
  }
  // A given name decides alone, even when port or device would match another board.
  if (!wanted.name.empty()) return board.name == wanted.name;
  if (!wanted.port.empty() && ::strcasecmp(board.port.c_str(), wanted.port.c_str()) == 0) return true;
  return choice == ServerChoice::GivenLocal && sameDevice;
}

std::function<bool(const ServedBoard&)> Matcher(WantedBoard wanted, ServerChoice choice) {
  return [wanted = std::move(wanted), choice](const ServedBoard& board) { return IsWanted(board, wanted, choice); };
}

}  // namespace client
