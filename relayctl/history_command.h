// relayctl history: the switching history a relayctl serve keeps, read
// from its file (so also while no serve runs).
#pragma once

#include "command_line.h"

namespace relayctl {

// Prints the rows `line` asks for; exit 0, 2 for a wrong --relay, --since,
// --until or --limit, 3 when the file is not there or cannot be read.
int RunHistory(const CommandLine& line);

}  // namespace relayctl
