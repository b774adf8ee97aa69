// relayctl list: a line for each port whose device is there, and whether a
// board answers on it; a port a local relayctl serve holds is not probed,
// its view of the board is shown.
#pragma once

#include "command_line.h"

namespace relayctl {

// Exit 0: a port that does not answer is a line of the list.
int RunList(const CommandLine& options);

}  // namespace relayctl
