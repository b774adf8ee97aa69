// The service's log: one line on stderr each (the journal under systemd),
// "relayctl serve: NAME: what happened" for a board, each with a level.
// Lines below the level asked for (--log-level; info by default) are not
// written. When stderr is the journal, each line starts with its priority
// as syslog numbers them ("<4>" for a warning), which the journal takes as
// the entry's priority and strips, so `journalctl -p warning` shows the
// failures alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serve {

// As syslog ranks them (the numbers are the journal's priorities).
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// The level a word of --log-level names: "error", "warning", "notice",
// "info", "debug".
std::optional<Level> LevelNamed(std::string_view word);

// Set once at the start, before any other thread logs.
void SetLogOutput(Level least, bool journal);
// Whether a line of `level` would be written.
bool Logs(Level level);

void Log(Level level, const std::string& board, const std::string& text);
// A line about the service as a whole: "relayctl serve: " and `text`.
void LogServe(Level level, const std::string& text);

}  // namespace serve
