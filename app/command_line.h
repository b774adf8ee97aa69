// relaypanel's command line, in the usual GNU form. Qt's own options
// (-platform, -style, -display, ...) pass through to the application object.
#pragma once

#include <string>

struct CommandLine {
  enum class Action { Run, Exit };
  Action action = Action::Run;
  int exitCode = 0;
  std::string out;  // for stdout (help, version)
  std::string err;  // for stderr: one line
  std::string server;  // --server URL: a relayctl serve's boards in the port list
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// Whether the window can be shown: the Qt platform is one without a display
// server (offscreen, ...), or the Wayland compositor or X server named in the
// environment answers.
bool DisplayUsable();

inline constexpr const char* kNoDisplay =
    "relaypanel: cannot open a display: set DISPLAY or WAYLAND_DISPLAY, or run it as: "
    "xvfb-run relaypanel\n";
