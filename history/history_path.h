// Where relayctl serve keeps its history and where relayctl history looks
// for it: $XDG_STATE_HOME/relaypanel/history.db (else
// ~/.local/state/relaypanel/history.db) for a serve run by a user; the
// system's service has XDG_STATE_HOME=/var/lib, so /var/lib/relaypanel/history.db.
#pragma once

#include <string>
#include <vector>

namespace history {

// serve's file without --history.
std::string DefaultHistoryFile();

// The files relayctl history tries, in order: the user's, then the
// system service's.
std::vector<std::string> HistoryCandidates();

}  // namespace history
