// relayctl: the relay board from scripts and the shell, on the panel's own
// link (same port naming, same safety: only terminals, exclusive use, other
// programs' ports and consoles never touched, time-outs given back).
#include "board_config.h"
#include "board_output.h"
#include "board_protocol.h"
#include "board_session.h"
#include "command_line.h"
#include "deadline_wait.h"
#include "ending.h"
#include "link_error.h"
#include "port_names.h"
#include "port_scan.h"
#include "relay_arguments.h"
#include "serial_link.h"
#ifndef RELAYCTL_WITHOUT_SERVE
#include "serve.h"
#include "history_command.h"
#include "schedule_command.h"
#include "serve_option_table.h"
#include "serve_options.h"
#include "through_serve.h"
#endif

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kDone = 0;
constexpr int kBoard = 1;  // no answer, or a state other than asked for
constexpr int kUsage = 2;
constexpr int kPort = 3;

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
    "  PREFIX/NAME/set            several relays as JSON: {\"on\":[1,\"Pump\"],\"off\":[5]}\n"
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

// The command line, with what the configuration says of its board.
struct Options : relayctl::CommandLine {
  // The configured board at the port, if any: its relays' names.
  const relay::BoardSettings* settings = nullptr;
  relay::BoardRules rules;  // its rules (none without one)
};

int Usage(const std::string& what) {
  std::fprintf(stderr, "relayctl: %s (see relayctl --help)\n", what.c_str());
  return kUsage;
}

// Keys in the order written; a name that is not valid UTF-8 (a device
// path can be any bytes) is printed with replacement characters.
using Json = nlohmann::ordered_json;
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

using relay::BoardSession;

// Relays named by their configured names (whatever the letter case) become
// their numbers; with `groups`, a group's name its relays' numbers.
std::vector<std::string> WithRelayNumbers(const std::vector<std::string>& words,
                                          const relay::BoardSettings* settings, bool groups) {
  if (settings == nullptr) return words;
  std::vector<std::string> numbered;
  for (const std::string& word : words) {
    // A group stands for its relays where several relays may be named.
    if (const relay::RelayGroup* group = groups ? settings->GroupNamed(word) : nullptr) {
      for (const int relay : group->relays) numbered.push_back(std::to_string(relay));
      continue;
    }
    numbered.push_back(word);
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      const std::string& name = settings->relays[static_cast<std::size_t>(relay - 1)].name;
      if (!name.empty() && relay::FoldedRelayName(name) == relay::FoldedRelayName(word)) {
        numbered.back() = std::to_string(relay);
      }
    }
  }
  return numbered;
}

// What is printed of the board held.
relayctl::OutputBoard OutputOf(const Options& options, const BoardSession& board) {
  relayctl::OutputBoard output{board.PortName(), board.Device(), std::nullopt};
  if (options.settings != nullptr) {
    output.names.emplace();
    for (std::size_t i = 0; i < output.names->size(); ++i) (*output.names)[i] = options.settings->relays[i].name;
  }
  return output;
}

void PrintStates(const Options& options, const BoardSession& board, const relay::RelayStates& states) {
  relayctl::PrintStates(options, OutputOf(options, board), states);
}

// Asks the board, once more after a missed answer. A board that did not
// answer is exit 1; a port that failed under the query is exit 3.
std::optional<relay::RelayStates> Ask(BoardSession& board, int& status) {
  const relay::AskResult asked = board.Ask(2);
  if (asked.answered()) return asked.states;
  if (asked.outcome == relay::AskOutcome::NoAnswer) board.RecordError(relay::LinkStep::NoAnswer);
  std::fprintf(stderr, "relayctl: %s\n", board.DescribeFailure().c_str());
  status = asked.outcome == relay::AskOutcome::NoAnswer ? kBoard : kPort;
  return std::nullopt;
}

// The port failed under a command: the reason, the command, and the ones the
// port took before it (those may have switched relays).
int NotTaken(const BoardSession& board, const std::vector<std::string>& commands, std::size_t sent) {
  std::string before;
  for (std::size_t i = 0; i < sent; ++i) before += " " + commands[i];
  std::fprintf(stderr, "relayctl: %s at %s; %s\n", board.DescribeFailure().c_str(),
               commands[sent].c_str(),
               sent == 0 ? "nothing sent before it" : ("sent before it:" + before).c_str());
  return kPort;
}

int Refused(const std::string& refusal) {
  std::fprintf(stderr, "relayctl: %s; nothing sent\n", refusal.c_str());
  return kUsage;
}

// Asks the board, unless told not to, and compares the relays in `checked`
// with `wanted`.
int Verify(const Options& options, BoardSession& board, const relay::RelayStates& wanted,
           const std::vector<int>& checked) {
  if (!options.verify) {
    if (!options.quiet) std::fprintf(stderr, "relayctl: not verified (--no-verify)\n");
    return kDone;
  }
  int status = kDone;
  const std::optional<relay::RelayStates> now = Ask(board, status);
  if (!now) return status;
  for (const int relay : checked) {
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    if ((*now)[i] != wanted[i]) {
      std::fprintf(stderr, "relayctl: %s: asked for %s, the board reports %s\n",
                   board.Described().c_str(), relay::StatesText(wanted).c_str(),
                   relay::StatesText(*now).c_str());
      PrintStates(options, board, *now);
      return kBoard;
    }
  }
  PrintStates(options, board, *now);
  return kDone;
}

// Carries `request` out under the board's rules, then verifies.
int ApplyAndVerify(const Options& options, BoardSession& board, const relay::SwitchRequest& request,
                   const relay::RelayStates& wanted, const std::vector<int>& checked,
                   const std::optional<relay::RelayStates>& current = std::nullopt) {
  const relay::ApplyResult applied = board.Apply(request, current);
  if (applied.refused()) return Refused(applied.refusal);
  if (!applied.switched.complete) return NotTaken(board, applied.commands, applied.switched.sent);
  return Verify(options, board, wanted, checked);
}

std::vector<int> AllRelays() {
  std::vector<int> all;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) all.push_back(relay);
  return all;
}

// `on` or `off` of the relays selected: the all-on or all-off command, or
// each relay's.
relay::SwitchRequest SwitchRequestFor(const relay::RelaySelection& selection, bool on) {
  if (selection.all) return relay::SwitchRequest::All(on);
  std::vector<std::pair<int, bool>> relays;
  for (const int relay : selection.relays) relays.emplace_back(relay, on);
  return relay::SwitchRequest::Relays(relays);
}

int Switch(const Options& options, BoardSession& board, bool on) {
  std::string error;
  const auto selection = relay::ParseRelays(options.arguments, error);
  if (!selection) return Usage(error);
  relay::RelayStates wanted{};
  const std::vector<int> checked = selection->all ? AllRelays() : selection->relays;
  for (const int relay : checked) wanted[static_cast<std::size_t>(relay - 1)] = on;
  return ApplyAndVerify(options, board, SwitchRequestFor(*selection, on), wanted, checked);
}

int Set(const Options& options, BoardSession& board) {
  if (options.arguments.size() != 1) return Usage("set takes one state, such as 8101 or 1,3,16");
  const auto target = relay::ParseState(options.arguments.front());
  if (!target) return Usage("not a state: " + options.arguments.front() + " (8101, 1,3,16 or none)");
  // Knowing the board's states first can save commands; a board that does
  // not answer is set from scratch.
  std::optional<relay::RelayStates> current;
  if (options.verify) {
    const relay::AskResult asked = board.Ask(2);
    if (asked.answered()) current = asked.states;
  }
  return ApplyAndVerify(options, board, relay::SwitchRequest::Exact(*target), *target, AllRelays(),
                        current);
}

int Toggle(const Options& options, BoardSession& board) {
  std::string error;
  const auto selection = relay::ParseRelays(options.arguments, error);
  if (!selection) return Usage(error);
  int status = kDone;
  const std::optional<relay::RelayStates> current = Ask(board, status);
  if (!current) return status;
  relay::RelayStates wanted = *current;
  const std::vector<int> relays = selection->all ? AllRelays() : selection->relays;
  std::vector<std::pair<int, bool>> changes;
  for (const int relay : relays) {
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    wanted[i] = !wanted[i];
    changes.emplace_back(relay, wanted[i]);
  }
  return ApplyAndVerify(options, board, relay::SwitchRequest::Relays(changes), wanted, relays,
                        current);
}

// The scene's relays on and off; the board is asked first, so that what is
// verified afterwards is the board with only those changed.
int Scene(const Options& options, BoardSession& board, const relay::Scene& scene) {
  std::optional<relay::RelayStates> current;
  if (options.verify) {
    const relay::AskResult asked = board.Ask(2);
    if (asked.answered()) current = asked.states;
  }
  relay::RelayStates wanted = current.value_or(relay::RelayStates{});
  std::vector<std::pair<int, bool>> changes;
  std::vector<int> checked;
  for (const auto& [relays, on] : {std::pair{&scene.on, true}, std::pair{&scene.off, false}}) {
    for (const int relay : *relays) {
      wanted[static_cast<std::size_t>(relay - 1)] = on;
      changes.emplace_back(relay, on);
      checked.push_back(relay);
    }
  }
  return ApplyAndVerify(options, board, relay::SwitchRequest::Relays(changes), wanted, checked, current);
}

struct PulseArguments {
  int relay = 0;
  relay::Duration length{0};
  bool given = false;  // on the command line, not the configuration's
};

// RELAY [DURATION]: one relay, and a length of its own or its configured one.
std::optional<PulseArguments> ParsePulse(const Options& options, std::string& error) {
  const std::vector<std::string>& args = options.arguments;
  if (args.empty() || args.size() > 2) {
    error = "pulse takes a relay and, unless one is configured, a length: pulse 5 500ms";
    return std::nullopt;
  }
  const auto selection = relay::ParseRelays({args[0]}, error);
  if (!selection) return std::nullopt;
  if (selection->all || selection->relays.size() != 1) {
    error = "pulse takes one relay";
    return std::nullopt;
  }
  PulseArguments pulse{selection->relays.front(), {}};
  if (args.size() == 2) {
    const std::optional<relay::Duration> length = relay::ParseDuration(args[1]);
    if (!length || length->count() == 0) {
      error = "not a length: " + args[1] + " (a whole number with ms, s, m or h, such as 500ms)";
      return std::nullopt;
    }
    pulse.length = *length;
    pulse.given = true;
  } else if (const auto configured = options.rules.pulse[static_cast<std::size_t>(pulse.relay - 1)]) {
    pulse.length = *configured;
  } else {
    const std::string relay = std::to_string(pulse.relay);
    const std::string board = options.settings != nullptr ? options.settings->name : "NAME";
    error = "relay " + relay + " has no configured pulse length: give one (pulse " + relay +
            " 500ms), or set pulse in [board." + board + ".relay." + relay + "] of the configuration";
    return std::nullopt;
  }
  return pulse;
}

// On, the wait, off (also at an ending signal, which `endedBy` then names),
// then the check that it is off.
int Pulse(const Options& options, BoardSession& board, const PulseArguments& pulse, int& endedBy) {
  const auto started = relay::BoardSession::Clock::now();
  const relay::ApplyResult applied = board.StartPulse(pulse.relay, pulse.length);
  if (applied.refused()) return Refused(applied.refusal);
  if (!applied.switched.complete) return NotTaken(board, applied.commands, applied.switched.sent);
  const relayctl::DeadlineWait wait = relayctl::WaitForDeadline(board);
  const std::string relay = std::to_string(pulse.relay);
  std::vector<relay::Expiry> offs;
  switch (wait.outcome) {
    case relayctl::DeadlineWait::Outcome::Lost:
      std::fprintf(stderr, "relayctl: %s during the pulse of relay %s: it may still be on\n",
                   board.DescribeFailure().c_str(), relay.c_str());
      return kPort;
    case relayctl::DeadlineWait::Outcome::Failed:
      std::fprintf(stderr, "relayctl: cannot wait for the end of the pulse: %s; switching relay %s off now\n",
                   std::strerror(wait.error), relay.c_str());
      offs = board.EndPulses();
      break;
    case relayctl::DeadlineWait::Outcome::Signal: {
      endedBy = wait.signal;
      offs = board.EndPulses();
      const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
          relay::BoardSession::Clock::now() - started);
      std::fprintf(stderr, "relayctl: %s: the pulse of relay %s cut short after %lld ms\n",
                   relayctl::EndingName(wait.signal).c_str(), relay.c_str(), static_cast<long long>(lasted.count()));
      break;
    }
    case relayctl::DeadlineWait::Outcome::Due:
      offs = board.RunDue();
      break;
  }
  for (const relay::Expiry& off : offs) {
    if (!off.sent) {
      std::fprintf(stderr, "relayctl: %s: relay %d may still be on: the port did not take %s\n",
                   board.DescribeFailure().c_str(), off.relay, relay::RelayOffCommand(off.relay).c_str());
      return kPort;
    }
  }
  if (wait.outcome == relayctl::DeadlineWait::Outcome::Failed) return kPort;
  return Verify(options, board, relay::RelayStates{}, {pulse.relay});
}

int List(const Options& options) {
  const relay::PortMap ports = relay::PortMap::ReadCurrent();
  std::vector<int> present = ports.Present();
  // Ports a relayctl serve holds are not probed (it holds them exclusively):
  // its view of the board is shown.
  Json json = Json::array();
#ifndef RELAYCTL_WITHOUT_SERVE
  const auto served = options.direct ? decltype(relayctl::LocalServedDevices()){} : relayctl::LocalServedDevices();
  std::erase_if(present, [&](int port) {
    const std::string device = relay::ResolvedPath(ports.DevicePath(port).value_or(""));
    const std::optional<relay::DeviceIdentity> identity = relay::IdentityOfDevice(device);
    const auto held = std::find_if(served.begin(), served.end(),
                                   [&](const auto& s) { return identity && s.first == *identity; });
    if (held == served.end()) return false;
    const relayctl::ServedPort& by = held->second;
    const std::string name = "COM" + std::to_string(port);
    if (options.json) {
      Json line = {{"port", name}, {"device", device}, {"answers", by.answers && by.states.has_value()}};
      if (by.states) line["relays"] = Json(*by.states);
      line["served"] = {{"board", by.board}, {"server", by.server}, {"pid", by.pid}};
      json.push_back(line);
    } else if (!options.quiet) {
      const std::string answers = by.answers && by.states ? "board answers  on: " + relay::OnRelaysText(*by.states)
                                                          : "no answer";
      std::printf("%-6s %s  served by relayctl serve (process %ld) as %s, %s\n", name.c_str(), device.c_str(), by.pid,
                  by.board.c_str(), answers.c_str());
    }
    return true;
  });
#endif
  // Only the ports whose device is there: a port that is not cannot open, and
  // Windows lists its ports rather than having all 998 names tried.
  relay::Link scratch;
  for (const relay::ProbedPort& probed :
       relay::ProbePorts(scratch, present, ports, relayctl::EndingRequested)) {
    const std::string name = "COM" + std::to_string(probed.port);
    const std::string device = relay::ResolvedPath(ports.DevicePath(probed.port).value_or(""));
    const bool answered = probed.replyCount >= 2;
    const relay::RelayStates states = relay::DecodeRelayStates(probed.reply[0], probed.reply[1]);
    if (options.json) {
      Json port = {{"port", name}, {"device", device}, {"answers", answered}};
      if (answered) port["relays"] = Json(states);
      json.push_back(port);
    } else if (!options.quiet) {
      std::printf("%-6s %s  %s\n", name.c_str(), device.c_str(),
                  answered ? ("answers  on: " + relay::OnRelaysText(states)).c_str()
                           : "no answer");
    }
  }
  if (options.json) std::printf("%s\n", Dump(json).c_str());
  return kDone;
}

// Whether a relayctl serve may be asked for the board (not with --direct,
// nor where relayctl has no client of it).
bool MayBeServed(const Options& options) {
#ifdef RELAYCTL_WITHOUT_SERVE
  static_cast<void>(options);
  return false;
#else
  return !options.direct;
#endif
}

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
    Usage("cannot read the configuration file " + given + ": " + std::strerror(errno));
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
  return Usage("serve is not part of this build (no MQTT or web server here); run it on Linux");
#else
  for (const std::string& arg : arguments) {
    if (arg == "-h" || arg == "--help") {
      std::fputs((kServeHelpStart + serve::ServeOptionsHelp() + kServeHelpEnd).c_str(), stdout);
      return kDone;
    }
  }
  std::string error;
  const std::optional<serve::ServeOptions> options =
      serve::ParseServeOptions(arguments, DefaultPort(), error);
  if (!options) return Usage(error);
  std::optional<serve::ServeOptions> served = options;
  const std::optional<relay::Configuration> config = ReadConfigurationFor(options->config);
  if (!config) return kUsage;
  if (!serve::TakeConfiguration(*served, *config, error)) return Usage(error);
  relayctl::HoldEndingRequests();
  return serve::Serve(*served);
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::string(argv[1]) == "serve") {
    return RunServe(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string error;
  const std::optional<relayctl::CommandLine> line =
      relayctl::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!line) return Usage(error);
  if (line->asked == relayctl::CommandLine::Asked::Help) {
    std::fputs(relayctl::HelpText().c_str(), stdout);
    return kDone;
  }
  if (line->asked == relayctl::CommandLine::Asked::Version) {
    std::printf("relayctl %s\n", RELAYPANEL_VERSION);
    return kDone;
  }
#ifndef RELAYCTL_WITHOUT_SERVE
  // Read from the history's file: no port, no configuration.
  if (line->command == "history") return relayctl::RunHistory(*line);
#endif
  Options options;
  static_cast<relayctl::CommandLine&>(options) = *line;
  const std::optional<relay::Configuration> config = ReadConfigurationFor(options.config);
  if (!config) return kUsage;
#ifndef RELAYCTL_WITHOUT_SERVE
  // From the configuration alone: no port.
  if (options.command == "schedule") return relayctl::RunSchedule(options, *config);
#endif
  const std::string& configPath = config->path;
  const relay::BoardSettings* named = options.board.empty() ? nullptr : config->Board(options.board);
  // A board the configuration here does not name may be a serve's.
  if (!options.board.empty() && named == nullptr && !MayBeServed(options)) {
    return Usage("no board " + options.board + " in " + configPath);
  }
  if (named != nullptr) options.port = named->port;
  const bool byNameOnly = !options.board.empty() && named == nullptr;
  options.settings = byNameOnly ? nullptr : config->BoardAt(options.port.empty() ? DefaultPort() : options.port);
  if (options.settings != nullptr) options.rules = options.settings->Rules();
  const bool severalRelays = options.command == "on" || options.command == "off" || options.command == "toggle";
  if (options.command != "scene") options.arguments = WithRelayNumbers(options.arguments, options.settings, severalRelays);

  // Arguments, and what the interlocks refuse whatever the board's states,
  // are checked before any port is opened.
  std::optional<PulseArguments> pulse;
  if (options.command == "set") {
    if (options.arguments.size() != 1) return Usage("set takes one state, such as 8101 or 1,3,16");
    const auto target = relay::ParseState(options.arguments.front());
    if (!target) return Usage("not a state: " + options.arguments.front() + " (8101, 1,3,16 or none)");
    const std::string refusal = relay::Refusal(options.rules, relay::SwitchRequest::Exact(*target));
    if (!refusal.empty()) return Refused(refusal);
  } else if (options.command == "pulse") {
    pulse = ParsePulse(options, error);
    if (!pulse) return Usage(error);
  } else if (options.command == "scene") {
    if (options.arguments.size() != 1) return Usage("scene takes one name, a scene of the configuration's");
    // A board this configuration does not name may have its scenes in a
    // serve's; one it names has them here.
    if (options.settings != nullptr && options.settings->SceneNamed(options.arguments[0]) == nullptr) {
      return Usage("no scene " + options.arguments[0] + " on the board " + options.settings->name + " in " + configPath);
    }
  } else if (options.command != "list" && options.command != "status") {
    const auto selection = relay::ParseRelays(options.arguments, error);
    if (!selection) return Usage(error);
    if (options.command == "on") {
      const std::string refusal = relay::Refusal(options.rules, SwitchRequestFor(*selection, true));
      if (!refusal.empty()) return Refused(refusal);
    }
  }

  // Ending requests wait until the port is given back (every command is
  // short); the list looks for them between two ports, a pulse while it waits.
  relayctl::HoldEndingRequests();

  if (options.command == "list") return List(options);

  int endedBy = 0;  // the signal that cut a pulse short
#ifndef RELAYCTL_WITHOUT_SERVE
  {
    relayctl::ServedRequest request{&options, byNameOnly ? "" : options.port.empty() ? DefaultPort() : options.port,
                                    options.board, options.settings, pulse ? pulse->relay : 0, std::nullopt};
    if (pulse && pulse->given) request.pulseLength = pulse->length;
    if (const std::optional<int> status = relayctl::RunThroughServe(request, endedBy)) {
      std::fflush(stdout);
      if (endedBy != 0) {
        std::fflush(stderr);
        relayctl::EndAsRequested(endedBy);
      }
      return *status;
    }
  }
#endif
  if (byNameOnly) return Usage("no board " + options.board + " in " + configPath + ", nor in a relayctl serve");
  if (options.command == "scene" && options.settings == nullptr) {
    return Usage("no scene " + options.arguments[0] + ": " + configPath + " names no board at this port");
  }

  // The port: --port, $RELAYPANEL_PORT, or COM1; a device path is used as it
  // is, under the same checks.
  const std::string port = options.port.empty() ? DefaultPort() : options.port;
  if (!relay::IsDevicePath(port) && !relay::ParsePortNumber(port)) {
    return Usage("not a port: " + port + " (" + kPortKinds + ")");
  }
  BoardSession board(port);
  board.SetRules(options.rules);
  if (!board.Open()) {
    std::fprintf(stderr, "relayctl: %s\n", board.DescribeFailure().c_str());
    return kPort;
  }

  int status = kDone;
  if (options.command == "status") {
    const std::optional<relay::RelayStates> states = Ask(board, status);
    if (states) PrintStates(options, board, *states);
  } else if (options.command == "on" || options.command == "off") {
    status = Switch(options, board, options.command == "on");
  } else if (options.command == "set") {
    status = Set(options, board);
  } else if (options.command == "pulse") {
    status = Pulse(options, board, *pulse, endedBy);
  } else if (options.command == "scene") {
    status = Scene(options, board, *options.settings->SceneNamed(options.arguments[0]));
  } else {
    status = Toggle(options, board);
  }
  board.Close();
  std::fflush(stdout);
  if (endedBy != 0) {
    // Ended by the request, as the caller expects, now that the relay is off.
    std::fflush(stderr);
    relayctl::EndAsRequested(endedBy);
  }
  return status;
}
