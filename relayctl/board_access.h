// The board a relayctl command is carried out on: held here (the port
// opened by relayctl, the configuration's rules) or through the relayctl
// serve that holds it (the service's rules and verification). Both give
// the same Outcome for the same command, which report.h prints.
#pragma once

#include "request.h"

#include <string>

namespace relayctl {

class BoardAccess {
 public:
  virtual ~BoardAccess() = default;
  virtual Outcome Status() = 0;
  virtual Outcome Switch(const relay::RelaySelection& relays, bool on) = 0;
  virtual Outcome Toggle(const relay::RelaySelection& relays) = 0;
  virtual Outcome Set(const relay::RelayStates& state) = 0;
  virtual Outcome Scene(const std::string& name) = 0;
  // On, off after its length, verified off. An ending request meanwhile
  // switches it off at once and is named in `endedBy`.
  virtual Outcome Pulse(const PulseAsked& pulse, int& endedBy) = 0;
};

// `request` (a board's command, not list, history or schedule) on `board`.
Outcome CarryOut(BoardAccess& board, const Request& request, int& endedBy);

}  // namespace relayctl
