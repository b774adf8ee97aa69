// One change of a board's relays, or one request refused: what the history
// keeps, the metrics count and the journal says. The worker hands it to its
// listeners before the change's answer goes out (the MQTT state, the HTTP
// reply), so a change that has been reported has been recorded.
#pragma once

#include "board_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace history {

struct SwitchRecord {
  std::int64_t timeMs = 0;  // UTC, in ms since 1970: when it was carried out or refused
  std::string board;
  std::string action;       // "relay 5 on", as the log says it
  std::vector<int> relays;  // the relays it asked for (a rule's, restore's or time limit's: those it switched)
  // The relays its commands switched on and off (by the states the board was
  // expected to hold when they went out): what wears the contacts.
  std::vector<int> switchedOn;
  std::vector<int> switchedOff;
  // As the board last answered before it, and as it answered the query that
  // verified it; nothing when not known, or not verified.
  std::optional<relay::RelayStates> before;
  std::optional<relay::RelayStates> after;
  // mqtt, web, socket, pulse-end, max_on, restore, interlock.
  std::string source;
  // Who or what, for its source: the MQTT topic; "user U from ADDRESS";
  // "uid 1000 (relayctl, pid 4242)"; what a rule, restore or pulse acted on.
  std::string detail;
  // done (carried out and verified), refused (a rule: nothing sent),
  // invalid (it could not be carried out as given), not-verified (sent, but
  // no answer verified it: `reason` says why).
  std::string result;
  std::string reason;
  // From its arrival to its record, for commands from a front-end; nothing
  // for what the service did by itself.
  std::optional<double> seconds;
};

}  // namespace history
