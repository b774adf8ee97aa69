// What relayctl says at the end of a command, the same whether it held the
// port or went through relayctl serve: the exit status from the cause of
// the outcome (one table), one line on stderr, and the board's states on
// stdout:
//   text:  "8101  on: 1 8 16", then " 5 off  Garage door" for each named relay
//   --json {"port":"COM1","device":"/dev/ttyUSB0","relays":[true,...],"names":[...]}
//          ("names" with a configured board only)
#pragma once

#include "board_protocol.h"
#include "command_line.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace relayctl {

// Why a command ended as it did. Each has its exit status (and what the
// line on stderr ends with) in report.cpp's table.
enum class Cause {
  Done,           // 0
  NoAnswer,       // 1: the board did not answer
  OtherState,     // 1: it reports a state other than asked for
  NotUnderstood,  // 1: an answer of the service that is not a board's states
  Usage,          // 2: a wrong command line: "... (see relayctl --help)"
  NotKnown,       // 2: a board, scene or relay that is not there by that name
  Configuration,  // 2: a configuration file that cannot be used
  Refused,        // 2: a rule refuses the request: "...; nothing sent"
  Port,           // 3: the port cannot be opened, or failed while in use
  Server,         // 3: the relayctl serve cannot be asked, or lost the board
};

// The exit status for `cause`.
int ExitStatus(Cause cause);

struct OutputBoard {
  std::string port;    // "COM1", or the path given
  std::string device;  // links resolved
  // The relays' configured names ("" for one without), for a configured board.
  std::optional<std::array<std::string, relay::kRelayCount>> names;
};

struct Outcome {
  Cause cause = Cause::Done;
  std::string message;  // for stderr, without "relayctl: "; "" for none
  // The board's states, printed on stdout (also beside a state other than
  // asked for).
  std::optional<relay::RelayStates> states;
  OutputBoard board;
  bool unverified = false;  // done without asking the board (--no-verify)
  // What was done beside what was asked ("relay 3 switched off first: it is
  // interlocked with relay 4"), said on stderr unless --quiet.
  std::string note;
};

inline Outcome Failed(Cause cause, std::string message) { return {cause, std::move(message), {}, {}, false, {}}; }
// Done without asking the board (--no-verify).
inline Outcome NotVerified() { return {Cause::Done, "", {}, {}, true, {}}; }

// Outcome::note for the relays the board's rules switched off first:
// "relay 4 switched off first: it is interlocked with relay 3", naming the
// relay of its interlock that `on` has on; "" for none.
std::string SwitchedOffFirstNote(const std::vector<int>& switchedOff, const relay::RelayStates& on,
                                 const std::vector<std::vector<int>>& interlocks);

// Prints `outcome` as `options` ask (nothing on stdout with --quiet but
// --json; its note and "not verified (--no-verify)" unless --quiet) and
// gives its exit status.
int Report(const CommandLine& options, const Outcome& outcome);

// "relayctl: MESSAGE (see relayctl --help)" on stderr; exit 2.
int UsageError(const std::string& message);

}  // namespace relayctl
