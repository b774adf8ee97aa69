/*
 * Picks the history file from XDG_STATE_HOME, then HOME, passing over values that are not absolute
 * paths, and ends at the system's file.
 */
#include "history_path.h"

#include <cstdlib>

namespace history {
namespace {
constexpr const char* kSystemHistory = "/var/lib/relaypanel/history.db";
}  // namespace

std::string DefaultHistoryFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/relaypanel/history.db";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/relaypanel/history.db";
  return kSystemHistory;
}

std::vector<std::string> HistoryCandidates() {
  std::vector<std::string> files{DefaultHistoryFile()};
  // The default may already be the system's file, as with XDG_STATE_HOME=/var/lib; it is listed
  // once then.
  if (files.front() != kSystemHistory) files.emplace_back(kSystemHistory);
  return files;
}

}  // namespace history
