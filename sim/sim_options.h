// relayboard-sim's command line.
#pragma once

#include "board_model.h"

#include <cstdint>
#include <string>

namespace relaysim {

// The settings of one run. By default the board answers each query in full and at once. The
// simulator keeps a reference to this struct, so it must outlive the simulator.
struct SimOptions {
  std::string linkPath;          // --link PATH
  // Also the states the relays return to when the power comes back. 8101 reads as 1000000100000001
  // in binary, relay 1 first.
  relay::RelayStates initial{};  // --state HHHH
  // The parser takes Full as neither option given, so another default here would break its check
  // that the two exclude each other.
  BoardModel::Answer answer = BoardModel::Answer::Full;  // --silent, --short
  // At 0 an answer leaves in the same pass that read the query.
  std::uint32_t delayMs = 0;     // --delay MS
  bool noise = false;            // --noise
  bool stuck = false;            // --stuck
  // Counted down from the start of the run, not renewed by a power cut.
  int miss = 0;                  // --miss N
  // Empty means no log; otherwise lines are appended to what the file holds.
  std::string logPath;           // --log FILE
  bool help = false;
  bool version = false;
};

// Printed as it stands on --help; the limits and defaults it describes are kept in ParseSimOptions
// and SimOptions, so change them together.
inline constexpr const char* kSimUsage =
    "Usage: relayboard-sim [--link PATH] [--state HHHH] [--silent | --short]\n"
    "                      [--delay MS] [--miss N] [--noise] [--stuck] [--log FILE]\n"
    "A 16-channel relay board on a pseudo-terminal, for trying relaypanel\n"
    "without hardware.\n"
    "  -h, --help    print this help and exit\n"
    "  -V, --version print the version and exit\n"
    "  --link PATH   make PATH a symbolic link to the board's port (removed on exit)\n"
    "  --state HHHH  starting states as the two answer bytes in hex (8101: 1, 8, 16 on)\n"
    "  --silent      never answer a query      --short  answer with one byte only\n"
    "  --delay MS    answer queries MS milliseconds late\n"
    "  --miss N      leave the first N queries unanswered\n"
    "  --noise       send unasked bytes now and then\n"
    "  --stuck       take every command but switch nothing\n"
    "  --log FILE    append every byte received, in hex and as text, and every\n"
    "                unknown command\n"
    "SIGUSR1 starts a stall (queries go unanswered, commands still switch) and\n"
    "ends it; SIGUSR2 cuts the power (nothing is taken) and restores it, the\n"
    "relays then at their --state, as after a power cut.\n"
    "Ends on Ctrl+C or SIGTERM, and when its standard input (a pipe, a FIFO or\n"
    "the terminal it runs in the foreground of) closes. Exit status: 0 when ended\n"
    "so, 1 when the board could not be set up, 2 on a wrong command line.\n";

// False with `error` set on a malformed command line.
bool ParseSimOptions(int argc, const char* const* argv, SimOptions& options, std::string& error);

}  // namespace relaysim
