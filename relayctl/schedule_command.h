// relayctl schedule: the coming scheduled switches of the configuration's
// boards, worked out from the file alone (no serve, no port), with each
// random window shown as the range it may fall in.
#pragma once

#include "board_config.h"
#include "command_line.h"

namespace relayctl {

// Prints the events of the next --days (default 7) from now; exit 0, 2 for
// a wrong --days or a --board the file does not have, 3 when the zone
// cannot be found.
int RunSchedule(const CommandLine& line, const relay::Configuration& config);

}  // namespace relayctl
