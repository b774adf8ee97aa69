// The service's log: one line on stderr each (the journal under systemd),
// "relayctl serve: NAME: what happened" for a board.
#pragma once

#include <string>

namespace serve {

void Log(const std::string& board, const std::string& text);
// A line about the service as a whole: "relayctl serve: " and `text`.
void LogServe(const std::string& text);

}  // namespace serve
