/*
 * Filters lines by one level for the whole process and writes those that pass to stderr. Both
 * public log functions end in Write, which reads two globals without a lock; this holds only while
 * they are set before other threads start to log.
 */
#include "log.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace serve {
namespace {

Level least = Level::Info;
bool toJournal = false;

constexpr std::array<std::pair<Level, const char*>, 5> kLevels{{{Level::Error, "error"},
                                                                {Level::Warning, "warning"},
                                                                {Level::Notice, "notice"},
                                                                {Level::Info, "info"},
                                                                {Level::Debug, "debug"}}};

void Write(Level level, const std::string& text) {
  if (!Logs(level)) return;
  // The journal takes a leading "<4>" as the line's priority.
  const std::string priority = toJournal ? "<" + std::to_string(static_cast<int>(level)) + ">" : "";
  // One call for the whole line: lines of several threads never mix.
  std::fprintf(stderr, "%srelayctl serve: %s\n", priority.c_str(), text.c_str());
}

}  // namespace

// The match is exact, so "Warning" or an empty word names no level.
std::optional<Level> LevelNamed(std::string_view word) {
  for (const auto& [level, name] : kLevels) {
    if (word == name) return level;
  }
  return std::nullopt;
}

void SetLogOutput(Level level, bool journal) {
  least = level;
  toJournal = journal;
}

// A smaller number is more severe: with `least` at Notice (5), a Warning (4) is written and an
// Info (6) is not.
bool Logs(Level level) { return static_cast<int>(level) <= static_cast<int>(least); }

void Log(Level level, const std::string& board, const std::string& text) { Write(level, board + ": " + text); }

void LogServe(Level level, const std::string& text) { Write(level, text); }

}  // namespace serve
