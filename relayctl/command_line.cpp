/*
 * Turns relayctl's words into a CommandLine and prints the help, both from the same two tables.
 * ParseCommandLine sorts the words into options, the command and its arguments in one pass, then
 * looks the command up and refuses combinations that make no sense. Values are kept as the text
 * given; what they mean is not checked here. A new command or option needs a row in its table, and
 * the parser and the help then both know it.
 */
#include "command_line.h"

#include <algorithm>
#include <span>

namespace relayctl {
namespace {

// What differs on Windows: ports by COM name only, the configuration under
// APPDATA, how a pulse is cut short, and no serve.
#ifdef _WIN32
constexpr const char* kPortHelp = "COMn (default: %RELAYPANEL_PORT%, else COM1)";
constexpr const char* kConfigFolder = "%APPDATA%\\relaypanel\\boards.toml";
constexpr const char* kPulseEnds = "Ctrl+C or Ctrl+Break during it switch it off at once";
#else
constexpr const char* kPortHelp = "COMn, or a device path (default: $RELAYPANEL_PORT, else COM1)";
constexpr const char* kConfigFolder = "$XDG_CONFIG_HOME/relaypanel/boards.toml";
constexpr const char* kPulseEnds = "SIGINT, SIGTERM or SIGHUP during it switch it off at once";
#endif

// Read from serve's files: not in a build without serve.
constexpr bool kServeFiles =
#ifdef _WIN32
    false;
#else
    // Goes into the `here` field of the history and schedule rows. Where it is false they keep
    // their rows, but the parser and the help pass them over.
    true;
#endif

struct CommandRow {
  Command command;
  const char* name;
  const char* arguments;  // as the help shows them ("" for none)
  bool takesArguments;
  std::vector<std::string> help;  // its lines
  bool here = true;               // part of this build
};

// Built once, at the first call, and not changed afterwards, so iterators and references into it
// stay valid. The order of the rows is the order in the help.
const std::vector<CommandRow>& Commands() {
  static const std::vector<CommandRow> commands{
      {Command::List, "list", "", false,
       {"probe the ports as relaypanel does at start-up; one line",
        "per port that opens, and whether a board answered"}},
      {Command::Status, "status", "", false, {"the board's sixteen states"}},
      {Command::On, "on", "RELAY...", true,
       {"switch relays on: numbers 1-16, ranges like 3-6, all, or",
        "configured names of relays and groups"}},
      {Command::Off, "off", "RELAY...", true, {"switch relays off"}},
      {Command::Set, "set", "STATE", true,
       {"bring the board to exactly STATE: four hex digits as the",
        "board answers (8101) or the relays that are on (1,3,16;",
        "none), with as few commands as the protocol allows"}},
      {Command::Toggle, "toggle", "RELAY...", true, {"read the states, then switch those relays over"}},
      {Command::Scene, "scene", "NAME", true,
       {"carry out a scene of the configuration: its relays on and",
        "off together, the others left as they are"}},
      {Command::Pulse, "pulse", "RELAY [DURATION]", true,
       {"switch a relay on, and off again after DURATION (500ms,",
        "2s, 1m; default: the relay's pulse in the configuration);", kPulseEnds}},
      {Command::History, "history", "", false,
       {"relayctl serve's record of changes and refusals, oldest",
        "of the last --limit first, with each one's source: read",
        "from its file, whether it runs or not (--board NAME,",
        "--relay N, --since, --until, --limit, --history, --json)"},
       kServeFiles},
      {Command::Schedule, "schedule", "", false,
       {"the coming scheduled switches of the configuration's",
        "boards, from the file alone; a random window shown as its",
        "range (--board NAME, --days N, --json)"},
       kServeFiles},
  };
  return commands;
}

// `value` decides how an option is read: with nullptr it is a flag, and `take` gets an empty
// string that it ignores.
struct OptionRow {
  const char* name;       // "--port"
  const char* shortName;  // "-h", or nullptr
  const char* value;      // "PORT" for an option with a value, else nullptr
  // A plain function pointer, so the lambdas in the table cannot capture anything; what they need
  // comes in as parameters.
  void (*take)(CommandLine&, const std::string&);
  std::vector<std::string> help;
  // Completes the message after the option's name: "--limit needs a number".
  const char* needs = "a value";  // said when its value is missing
};

// Unlike the commands, the options that Windows lacks are left out of the table altogether, so
// there they are unknown options and missing from OptionNames.
const std::vector<OptionRow>& Options() {
  static const std::vector<OptionRow> options{
      {"--port", nullptr, "PORT", [](CommandLine& line, const std::string& v) { line.port = v; }, {kPortHelp},
       "a port, such as COM1 or /dev/ttyUSB0"},
      {"--board", nullptr, "NAME", [](CommandLine& line, const std::string& v) { line.board = v; },
       {"a board of the configuration file, by its name"}},
      {"--config", nullptr, "FILE", [](CommandLine& line, const std::string& v) { line.config = v; },
       {"the configuration file (default:", std::string(kConfigFolder) + "); relays may be",
        "named by their configured names, and its interlocks hold"}},
      {"--json", nullptr, nullptr, [](CommandLine& line, const std::string&) { line.json = true; },
       {"results as JSON on stdout"}},
      {"--no-verify", nullptr, nullptr, [](CommandLine& line, const std::string&) { line.verify = false; },
       {"do not ask the board afterwards (for boards that do not", "answer); say so on stderr"}},
      {"--quiet", "-q", nullptr, [](CommandLine& line, const std::string&) { line.quiet = true; },
       {"print nothing but errors"}},
#ifndef _WIN32
      {"--server", nullptr, "SERVER", [](CommandLine& line, const std::string& v) { line.server = v; },
       {"go through the relayctl serve at SERVER: its socket's path,",
        "or http(s)://HOST:PORT (default: $RELAYPANEL_SERVER, else the",
        "local serve that holds the board, if one does)"},
       "a socket path or a URL"},
      {"--direct", nullptr, nullptr, [](CommandLine& line, const std::string&) { line.direct = true; },
       {"open the port here, never through a relayctl serve"}},
      {"--user", nullptr, "USER", [](CommandLine& line, const std::string& v) { line.user = v; },
       {"log in to a --server URL as USER (default relaypanel)"}},
      {"--password-file", nullptr, "FILE",
       [](CommandLine& line, const std::string& v) { line.passwordFile = v; },
       {"with the password in FILE's first line"}},
      {"--cafile", nullptr, "FILE", [](CommandLine& line, const std::string& v) { line.cafile = v; },
       {"CA certificates for an https:// --server"}},
      {"--verbose", "-v", nullptr, [](CommandLine& line, const std::string&) { line.verbose = true; },
       {"say on stderr which relayctl serve it goes through"}},
      {"--relay", nullptr, "N", [](CommandLine& line, const std::string& v) { line.relay = v; },
       {"history: relay N's only"}, "a relay, 1-16"},
      {"--since", nullptr, "TIME", [](CommandLine& line, const std::string& v) { line.since = v; },
       {"history: from TIME on: 2h, 30m, 7d ago, or a date and time", "(2026-12-17, 2026-12-17 10:00; local time)"},
       "a time, such as 2h or 2026-12-17"},
      {"--until", nullptr, "TIME", [](CommandLine& line, const std::string& v) { line.until = v; },
       {"history: before TIME"}, "a time, such as 1h or 2026-12-17"},
      {"--limit", nullptr, "N", [](CommandLine& line, const std::string& v) { line.limit = v; },
       {"history: the last N (default 100)"}, "a number"},
      {"--history", nullptr, "FILE", [](CommandLine& line, const std::string& v) { line.history = v; },
       {"history: the file to read (default: the user's serve's,",
        "$XDG_STATE_HOME/relaypanel/history.db, else the system",
        "service's, /var/lib/relaypanel/history.db)"}, "a file"},
      {"--days", nullptr, "N", [](CommandLine& line, const std::string& v) { line.days = v; },
       {"schedule: the next N days (default 7)"}, "a number of days"},
#endif
      {"--help", "-h", nullptr, [](CommandLine& line, const std::string&) { line.asked = CommandLine::Asked::Help; },
       {"print this help and exit"}},
      {"--version", "-V", nullptr,
       [](CommandLine& line, const std::string&) { line.asked = CommandLine::Asked::Version; },
       {"print the version and exit"}},
  };
  return options;
}

// "  on RELAY...       switch relays on": the left column 20 wide; a longer
// one on a line of its own.
void AddHelpRow(std::string& text, const std::string& left, std::span<const std::string> lines) {
  // The left text is indented by two and needs two blanks after it, so 16 characters are the most
  // that fit. "status" makes 2 + 6 + 2 = 10 and is padded; "--password-file FILE" makes 24 and
  // gets its own line.
  constexpr std::size_t kColumn = 20;
  std::string first = "  " + left;
  if (first.size() + 2 <= kColumn) {
    first.resize(kColumn, ' ');
  } else {
    text += first + "\n";
    first = std::string(kColumn, ' ');
  }
  // `first` is written together with the first help line, so a row needs at least one: with none,
  // a short left column would not be printed at all.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? first : std::string(kColumn, ' ')) + lines[i] + "\n";
}

// A lone "-" and words like "-5" count as arguments, so a negative number reaches the command as
// its argument and is not called an unknown option. "--" alone does count as an option, and has no
// row.
bool IsOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& words, std::string& error) {
  CommandLine line;
  std::string commandWord;
  // Sets the message and gives an empty result in one step, so that a refusal can be a single
  // return.
  const auto fail = [&](std::string what) {
    error = std::move(what);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The first word that is no option is the command and the later ones are its arguments, so
    // options may stand anywhere: "on 3 --quiet 5" is `on` with 3 and 5. The new argument is added
    // only when the command is already set, as just one side of the ?: is evaluated.
    if (!IsOption(word)) {
      (commandWord.empty() ? commandWord : line.arguments.emplace_back()) = word;
      continue;
    }
    // Without "=" the name is the whole word. "--port=COM1" splits into "--port" and "COM1". The
    // short form is compared with the whole word, so neither "-q=x" nor "-qv" matches.
    const std::size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const auto row = std::find_if(Options().begin(), Options().end(), [&](const OptionRow& r) {
      return name == r.name || (r.shortName != nullptr && word == r.shortName);
    });
    // A flag written with a value, such as "--json=1", is refused like an unknown option.
    if (row == Options().end() || (row->value == nullptr && equals != std::string::npos)) {
      return fail("unknown option " + word);
    }
    std::string value;
    if (row->value != nullptr) {
      // "--port=" gives an empty value, which the checks at the end cannot tell from an option
      // left out. Without "=" the next word is the value even if it starts with a dash, and ++i
      // keeps it from being read again.
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (++i < words.size()) {
        value = words[i];
      } else {
        return fail(std::string(row->name) + " needs " + row->needs);
      }
    }
    // An option with a value overwrites its field, so when it is repeated the last one counts.
    // Words are taken in order: "--help --nonsense" asks for help, while "--nonsense --help" is
    // refused.
    row->take(line, value);
    // Help and version stand for the whole command line.
    if (line.asked != CommandLine::Asked::Run) return line;
  }
  // serve has no row, so it is caught before the lookup, which would call it an unknown command.
  if (commandWord == "serve") return fail("serve comes first: relayctl serve --mqtt URL ...");
  if (commandWord.empty()) return fail("name a command: list, status, on, off, set, toggle or pulse");
  // Testing `here` makes a command that is not in this build unknown, although it has a row.
  const auto command = std::find_if(Commands().begin(), Commands().end(),
                                    [&](const CommandRow& c) { return c.here && commandWord == c.name; });
  if (command == Commands().end()) return fail("unknown command " + commandWord);
  line.command = command->command;
  // Refuses arguments only where a command takes none. Missing ones are not noticed here: "on"
  // alone passes, and ParseRelays refuses an empty list.
  if (!command->takesArguments && !line.arguments.empty()) return fail(commandWord + " takes no arguments");
  if (!line.board.empty() && !line.port.empty()) return fail("--board and --port exclude each other");
  if (line.direct && !line.server.empty()) return fail("--direct and --server exclude each other");
  // Pointers to the fields let one loop test all five. The first one given, in this order, is
  // named: "status --limit 5" fails with "--limit is for relayctl history".
  if (line.command != Command::History) {
    for (const auto& [given, name] : {std::pair{&line.relay, "--relay"}, std::pair{&line.since, "--since"},
                                      std::pair{&line.until, "--until"}, std::pair{&line.limit, "--limit"},
                                      std::pair{&line.history, "--history"}}) {
      if (!given->empty()) return fail(std::string(name) + " is for relayctl history");
    }
  }
  if (line.command != Command::Schedule && !line.days.empty()) return fail("--days is for relayctl schedule");
  return line;
}

// Looks through all rows whatever their `here` says, so it also finds the word of a command this
// build leaves out. A new Command without a row would make this dereference end().
const char* CommandWord(Command command) {
  const auto row = std::find_if(Commands().begin(), Commands().end(),
                                [&](const CommandRow& c) { return c.command == command; });
  return row->name;  // every command has its row
}

// Long names with their dashes, as spelt in the table; the short forms are not included.
std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const OptionRow& option : Options()) names.emplace_back(option.name);
  return names;
}

// Walks the tables in their order, so a new row shows up by itself. The serve row and the closing
// text are written by hand and must be kept in step by hand, above all the exit statuses.
std::string HelpText() {
  std::string text =
      "Usage: relayctl [OPTION]... COMMAND [ARGUMENT]...\n"
      "Switch a 16-channel serial relay board and read its states.\n"
      "\n"
      "Commands:\n";
  for (const CommandRow& command : Commands()) {
    if (!command.here) continue;
    // The blank is added only when arguments follow, so "list" stands without one.
    AddHelpRow(text, std::string(command.name) + (*command.arguments != '\0' ? " " : "") + command.arguments,
               command.help);
  }
#ifndef _WIN32
  // Added here because serve is not in the table. "serve --mqtt URL" has 16 characters and just
  // fits the left column; a longer text would move to a line of its own.
  const std::vector<std::string> serve{"the board(s) on an MQTT broker until stopped (see", "relayctl serve --help)"};
  AddHelpRow(text, "serve --mqtt URL", serve);
#endif
  text += "\nOptions:\n";
  for (const OptionRow& option : Options()) {
    // Gives "-q, --quiet" where there is a short form and "--port PORT" where there is a value.
    // The long name is not indented to line up when there is no short one.
    std::string left = option.shortName != nullptr ? std::string(option.shortName) + ", " + option.name : option.name;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    AddHelpRow(text, left, option.help);
  }
  text +=
      "\n"
      "After switching, relayctl asks the board and compares.\n"
      "Exit status: 0 done (and verified); 1 the board did not answer, or its state\n"
      "differs from the request (both are printed); 2 wrong command line, a broken or\n"
      "unreadable configuration file, or a request the configured interlocks refuse\n"
      "(nothing is sent); 3 the port could not be opened or set to 9600 8N1, or\n"
      "failed while switching: unplugged, for instance (with the reason and the\n"
      "commands sent before). Messages go to stderr, results to stdout.\n";
  return text;
}

}  // namespace relayctl
