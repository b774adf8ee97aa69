// relayctl serve's options, one row each: what the parser knows, what
// `relayctl serve --help` says, and what the manual and the bash completion
// are checked against (tests/option_tables_test.cpp).
#pragma once

#include "serve_options.h"

#include <string>
#include <vector>

namespace serve {

// What the command line gave: the options that need no check straight
// into `options`, the others in their words (serve_options.cpp checks them).
struct ServeArguments {
  ServeOptions options;
  // The board's port without a --port: $RELAYPANEL_PORT, else COM1.
  std::string defaultPort;
  // Each --port (and the --name after it) in order; a --name before any
  // --port names the default port's board.
  struct Board {
    std::string port;
    std::string name;
    bool named = false;
    bool portGiven = true;
  };
  std::vector<Board> boards;
  std::string mqtt, poll, restore, http, socket, history;
  std::vector<std::string> httpHosts;
  bool help = false;
};

struct ServeOptionRow {
  const char* name;   // "--mqtt"
  const char* value;  // "URL"; nullptr for an option without a value
  // Takes its value (or, without one, that it was given); false with the
  // reason in `error` when it cannot be taken (a second --name for a port).
  bool (*take)(ServeArguments& arguments, const std::string& value, std::string& error);
  std::vector<std::string> help;
};

const std::vector<ServeOptionRow>& ServeOptionTable();

// The "Options:" part of relayctl serve --help: a row each, the left
// column 24 wide (a longer one on a line of its own).
std::string ServeOptionsHelp();

}  // namespace serve
