// relayctl's command line (all but serve, which has its own): one struct,
// one table of options and commands that the parser, the checks and the
// help all read.
//
//   relayctl [OPTION]... COMMAND [ARGUMENT]...
//
// Options come anywhere before, between or after the words; a value follows
// its option as the next word or after '=' (--port=COM3). A word that starts
// with '-' and a digit is an argument, not an option.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace relayctl {

// The commands, as the program knows them; their words are in the table of
// command_line.cpp, the only place they are spelled.
enum class Command { List, Status, On, Off, Set, Toggle, Scene, Pulse, History, Schedule };
// "list", "status", ...
const char* CommandWord(Command command);

struct CommandLine {
  enum class Asked { Run, Help, Version };
  Asked asked = Asked::Run;  // -h/--help or -V/--version: nothing else counts
  std::string port;    // --port
  std::string board;   // --board
  std::string config;  // --config
  bool json = false;   // --json
  bool verify = true;  // not --no-verify
  bool quiet = false;  // --quiet
  bool verbose = false;  // -v/--verbose: names the relayctl serve it goes through
  // A running relayctl serve to go through (command_line.cpp's help).
  std::string server;        // --server: a socket path or URL ("" to look for one)
  bool direct = false;       // --direct: never through a serve
  std::string user;          // --user, for --server URL
  std::string passwordFile;  // --password-file
  std::string cafile;        // --cafile
  // history: what to show, and from which file ("" to look for one).
  std::string relay;    // --relay
  std::string since;    // --since
  std::string until;    // --until
  std::string limit;    // --limit
  std::string history;  // --history
  std::string days;     // --days: schedule
  Command command = Command::Status;  // set by every command line that runs
  std::vector<std::string> arguments;
};

// `words` are those after the program's name. Nothing, with `error` one
// line, for an unknown option, an option without its value, no command or an
// unknown one, arguments to list, status, history or schedule, "serve" anywhere but first, or
// --board with --port.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& words, std::string& error);

// The whole of --help.
std::string HelpText();
// The long names of the options ("--port", ...), as the help lists them.
std::vector<std::string> OptionNames();

}  // namespace relayctl
