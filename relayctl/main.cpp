// relayctl: the relay board from scripts and the shell, on the panel's own
// link (same port naming, same safety: only terminals, exclusive use, other
// programs' ports and consoles never touched, time-outs given back), or
// through the relayctl serve that holds the board.
#include "board_access.h"
#include "board_config.h"
#include "board_session.h"
#include "command_line.h"
#include "ending.h"
#include "held_board.h"
#include "list_command.h"
#include "port_names.h"
#include "report.h"
#include "request.h"
#ifndef RELAYCTL_WITHOUT_SERVE
#include "serve.h"
#include "history_command.h"
#include "schedule_command.h"
#include "serve_option_table.h"
#include "serve_options.h"
#include "through_serve.h"
#endif

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using relayctl::Cause;
using relayctl::Command;
using relayctl::Outcome;

#ifdef _WIN32
constexpr const char* kPortKinds = "COM1 to COM998";
#else
constexpr const char* kPortKinds = "COM1 to COM998, or a device path";
#endif

// relayctl serve --help: these parts around the options' table.
constexpr const char* kServeHelpStart =
    "Usage: relayctl serve --mqtt mqtt://HOST[:PORT] [OPTION]...\n"
    "       relayctl serve --http ADDR:PORT [OPTION]...\n"
    "Bridge relay boards to an MQTT broker, a web page and HTTP API, or both,\n"
    "until SIGTERM or SIGINT.\n"
    "\n"
    "Topics, for each board NAME under PREFIX:\n"
    "  PREFIX/NAME/relay/N        ON or OFF (retained), as the board reports relay N\n"
    "  PREFIX/NAME/available      online or offline (retained; offline is the will)\n"
    "  PREFIX/NAME/relay/N/set    send ON, OFF or TOGGLE to switch relay N (1-16)\n"
    "  PREFIX/NAME/all/set        send ON or OFF to switch all sixteen\n"
    "  PREFIX/NAME/relay/N/pulse  send a length (500ms, 2s), or nothing or PRESS for\n"
    "                             the relay's configured pulse\n"
    "  PREFIX/NAME/set            several relays as JSON: {\"on\":[3,\"Pump\"],\"off\":[5]}\n"
    "  PREFIX/NAME/state/set      four hex digits (8101): the whole board\n"
    "  PREFIX/NAME/scene/S/set    send PRESS to carry out the configured scene S\n"
    "  PREFIX/NAME/group/G/set    send ON or OFF to switch the configured group G\n"
    "  PREFIX/NAME/group/G        ON (retained) when all of group G's relays are on\n"
    "  PREFIX/NAME/event          JSON when a rule refuses a request or max_on ends one\n"
    "  PREFIX/NAME/restore/set    leave, last, off or schedule: the restore policy\n"
    "                             until the end\n"
    "  PREFIX/NAME/heartbeat      anything: a sign of life for a heartbeat failsafe\n"
    "  PREFIX/NAME/relay/N/next   a scheduled relay's next switch (retained JSON)\n"
    "  PREFIX/NAME/failsafe       armed or tripped (retained)\n"
    "  PREFIX/NAME/relay/N/pulse_length/set  ms: relay N's pulse until the end\n"
    "\n";
constexpr const char* kServeHelpEnd =
    "\n"
    "Exit status: 0 stopped by a signal; 1 it could not go on (the reason is\n"
    "printed); 2 wrong command line; 3 a setting could not be used. Ports and the\n"
    "broker that are not there yet are tried again.\n";

// $RELAYPANEL_PORT, else COM1.
std::string DefaultPort() {
  const char* fromEnvironment = std::getenv("RELAYPANEL_PORT");
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : "COM1";
}

// The configuration, whole or not at all (a broken file switches nothing):
// `given` (--config, which must be readable), else the default file, which
// need not exist. Nothing, with the reason on stderr, on any fault.
std::optional<relay::Configuration> ReadConfigurationFor(const std::string& given) {
  const std::string path = given.empty() ? relay::DefaultConfigurationPath() : given;
  if (!given.empty() && ::access(given.c_str(), R_OK) != 0) {
    relayctl::UsageError("cannot read the configuration file " + given + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string error;
  std::optional<relay::Configuration> config = relay::ReadConfiguration(path, error);
  if (!config) std::fprintf(stderr, "relayctl: %s\n", error.c_str());
  return config;
}

// relayctl serve ...: its own options; signals end it.
int RunServe(const std::vector<std::string>& arguments) {
#ifdef RELAYCTL_WITHOUT_SERVE
  static_cast<void>(arguments);
  return relayctl::UsageError("serve is not part of this build (no MQTT or web server here); run it on Linux");
#else
  for (const std::string& arg : arguments) {
    if (arg == "-h" || arg == "--help") {
      std::fputs((kServeHelpStart + serve::ServeOptionsHelp() + kServeHelpEnd).c_str(), stdout);
      return 0;
    }
  }
  std::string error;
  const std::optional<serve::ServeOptions> options =
      serve::ParseServeOptions(arguments, DefaultPort(), error);
  if (!options) return relayctl::UsageError(error);
  std::optional<serve::ServeOptions> served = options;
  const std::optional<relay::Configuration> config = ReadConfigurationFor(options->config);
  if (!config) return relayctl::ExitStatus(Cause::Configuration);
  if (!serve::TakeConfiguration(*served, *config, error)) return relayctl::UsageError(error);
  relayctl::HoldEndingRequests();
  return serve::Serve(*served);
#endif
}

// A device path relative to the working folder ("pts/4", "./ttyV0") as the
// absolute path it stands for; a COM name or an absolute path as it is.
std::string AbsolutePort(const std::string& port) {
#ifdef _WIN32
  return port;
#else
  if (port.empty() || port.front() == '/' || port.find('/') == std::string::npos) return port;
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return error ? port : (here / port).lexically_normal().string();
#endif
}

// Flushed, then ended as the ending request would have ended it, now that
// the relay is off; else `status`.
int Ending(int status, int endedBy) {
  std::fflush(stdout);
  if (endedBy != 0) {
    std::fflush(stderr);
    relayctl::EndAsRequested(endedBy);
  }
  return status;
}

// The board's command: through a relayctl serve that holds the board, else
// on the port opened here.
int RunOnBoard(const relayctl::CommandLine& options, const relay::Configuration& config) {
  const std::string& configPath = config.path;
  const relay::BoardSettings* named = options.board.empty() ? nullptr : config.Board(options.board);
#ifdef RELAYCTL_WITHOUT_SERVE
  constexpr bool kMayBeServed = false;
#else
  const bool kMayBeServed = !options.direct;
#endif
  // A board the configuration here does not name may be a serve's.
  if (!options.board.empty() && named == nullptr && !kMayBeServed) {
    return relayctl::Report(options, relayctl::Failed(Cause::Usage, "no board " + options.board + " in " + configPath));
  }
  const bool byNameOnly = !options.board.empty() && named == nullptr;
  // The port: --board's, --port, $RELAYPANEL_PORT, or COM1; a device path is
  // used as it is, under the same checks.
  const std::string port =
      AbsolutePort(named != nullptr ? named->port : options.port.empty() ? DefaultPort() : options.port);
  const relay::BoardSettings* settings = byNameOnly ? nullptr : config.BoardAt(port);

  // Arguments, and what the interlocks refuse whatever the board's states,
  // are checked before any port is opened.
  const auto read = relayctl::ReadRequest(options, settings, configPath);
  if (const Outcome* wrong = std::get_if<Outcome>(&read)) return relayctl::Report(options, *wrong);
  const relayctl::Request& request = std::get<relayctl::Request>(read);

  // Ending requests wait until the port is given back (every command is
  // short); a pulse looks for them while it waits.
  relayctl::HoldEndingRequests();
  int endedBy = 0;  // the signal that cut a pulse short
#ifndef RELAYCTL_WITHOUT_SERVE
  relayctl::ServedSearch served =
      relayctl::FindServedBoard(options, {byNameOnly ? "" : port, options.board, settings != nullptr});
  if (const Outcome* failed = std::get_if<Outcome>(&served)) return relayctl::Report(options, *failed);
  if (auto* board = std::get_if<std::unique_ptr<relayctl::BoardAccess>>(&served)) {
    const Outcome outcome = relayctl::CarryOut(**board, request, endedBy);
    return Ending(relayctl::Report(options, outcome), endedBy);
  }
#endif
  if (byNameOnly) {
    return relayctl::Report(
        options, relayctl::Failed(Cause::Usage, "no board " + options.board + " in " + configPath + ", nor in a relayctl serve"));
  }
  if (request.command == Command::Scene && settings == nullptr) {
    return relayctl::Report(options, relayctl::Failed(Cause::Usage, "no scene " + request.scene + ": " + configPath +
                                                                        " names no board at this port"));
  }
  if (!relay::IsDevicePath(port) && !relay::ParsePortNumber(port)) {
    return relayctl::Report(options, relayctl::Failed(Cause::Usage, "not a port: " + port + " (" + kPortKinds + ")"));
  }
  relay::BoardSession session(port);
  if (settings != nullptr) session.SetRules(settings->Rules());
  if (!session.Open()) return relayctl::Report(options, relayctl::Failed(Cause::Port, session.DescribeFailure()));
  relayctl::HeldBoard board(session, options, settings);
  const Outcome outcome = relayctl::CarryOut(board, request, endedBy);
  session.Close();
  return Ending(relayctl::Report(options, outcome), endedBy);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::string(argv[1]) == "serve") {
    return RunServe(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string error;
  const std::optional<relayctl::CommandLine> line =
      relayctl::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!line) return relayctl::UsageError(error);
  if (line->asked == relayctl::CommandLine::Asked::Help) {
    std::fputs(relayctl::HelpText().c_str(), stdout);
    return 0;
  }
  if (line->asked == relayctl::CommandLine::Asked::Version) {
    std::printf("relayctl %s\n", RELAYPANEL_VERSION);
    return 0;
  }
#ifndef RELAYCTL_WITHOUT_SERVE
  // Read from the history's file: no port, no configuration.
  if (line->command == Command::History) return relayctl::RunHistory(*line);
#endif
  const std::optional<relay::Configuration> config = ReadConfigurationFor(line->config);
  if (!config) return relayctl::ExitStatus(Cause::Configuration);
#ifndef RELAYCTL_WITHOUT_SERVE
  // From the configuration alone: no port.
  if (line->command == Command::Schedule) return relayctl::RunSchedule(*line, *config);
#endif
  if (line->command == Command::List) {
    // The list looks for ending requests between two ports.
    relayctl::HoldEndingRequests();
    return relayctl::RunList(*line);
  }
  return RunOnBoard(*line, *config);
}
