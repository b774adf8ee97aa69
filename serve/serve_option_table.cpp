/*
 * Holds the options of relayctl serve as a table, and writes the help text from it. The parser
 * finds a row by its name and calls its take function, which stores the value in ServeArguments.
 * Most of these functions only store the words, and the checks that need several options together
 * come after the whole command line is read; --name and --log-level can refuse at once. --port and
 * --name depend on their order, as they build up the list of boards between them. A new option
 * needs a row here, and a check in the parser if its value has rules.
 */
#include "serve_option_table.h"

namespace serve {
namespace {

// The option's value into one field of ServeArguments, or of its options.
template <std::string ServeArguments::*field>
bool Into(ServeArguments& arguments, const std::string& value, std::string&) {
  // The field is a template argument, so each use is a plain function that fits the row's take
  // pointer. An option given twice keeps its last value.
  arguments.*field = value;
  return true;
}
// The same for a field one level down, in the options themselves. The text goes in unchecked: a
// bad --prefix, for one, is refused only after the parsing.
template <std::string ServeOptions::*field>
bool IntoOptions(ServeArguments& arguments, const std::string& value, std::string&) {
  arguments.options.*field = value;
  return true;
}

// Adds a board each time, where other options overwrite. It has no name yet, so a --name that
// follows goes to this one.
bool TakePort(ServeArguments& arguments, const std::string& value, std::string&) {
  arguments.boards.push_back({value, "", false, true});
  return true;
}

// Checked here and not later, because the options hold the level itself and not its word.
bool TakeLogLevel(ServeArguments& arguments, const std::string& value, std::string& error) {
  const std::optional<Level> level = LevelNamed(value);
  if (!level) {
    error = "--log-level takes error, warning, notice, info or debug";
    return false;
  }
  arguments.options.logLevel = *level;
  return true;
}

// Names the last board so far. "--port COM3 --name a --port COM4 --name b" names both, while a
// second --name without a --port between them is refused.
bool TakeName(ServeArguments& arguments, const std::string& value, std::string& error) {
  // Makes the default port's board when no --port came before, which also gives back() something
  // to return. It is marked as not given, so the configuration may later put the named board at
  // another port. A --port after this adds a second board.
  if (arguments.boards.empty()) arguments.boards.push_back({arguments.defaultPort, "", false, false});
  ServeArguments::Board& board = arguments.boards.back();
  if (board.named) {
    error = "two --name for the port " + board.port;
    return false;
  }
  board.name = value;
  board.named = true;
  return true;
}

}  // namespace

// Made once, at the first call, and shared from then on. The rows stand in the order in which the
// help prints them, and the parser takes the first row whose name matches.
const std::vector<ServeOptionRow>& ServeOptionTable() {
  static const std::vector<ServeOptionRow> table{
      {"--mqtt", "URL", Into<&ServeArguments::mqtt>, {"mqtt://HOST[:PORT] (1883), or mqtts://HOST[:PORT] (8883, TLS)"}},
      {"--port", "PORT", TakePort,
       {"a board: COMn or a device path; repeat for more boards", "(default: $RELAYPANEL_PORT, else COM1)"}},
      {"--name", "NAME", TakeName,
       {"the name of the board of the --port before it (default:", "com1, or the device file's name)"}},
      {"--prefix", "PREFIX", IntoOptions<&ServeOptions::prefix>, {"topic prefix (default relaypanel)"}},
      {"--discovery", "homeassistant", IntoOptions<&ServeOptions::discovery>,
       {"publish a retained device config for each board (its", "switches and pulse buttons) for Home Assistant"}},
      {"--poll", "SECONDS", Into<&ServeArguments::poll>, {"ask the boards this often (default 10; 0 never)"}},
      {"--restore", "POLICY", Into<&ServeArguments::restore>,
       {"a board back after an unplug or a silence: leave it", "(default), bring it to the states it last reported",
        "(last), or switch it all off (off); schedule (the", "default of a board with a schedule): its scheduled",
        "relays as their schedule says, also at the start"}},
      {"--username", "USER", IntoOptions<&ServeOptions::username>, {"log in to the broker as USER"}},
      {"--password-file", "FILE", IntoOptions<&ServeOptions::passwordFile>, {"with the password in FILE's first line"}},
      {"--cafile", "FILE", IntoOptions<&ServeOptions::cafile>, {"CA certificates for mqtts:// (default: the system's)"}},
      {"--client-id", "ID", IntoOptions<&ServeOptions::clientId>,
       {"connect as ID-NAME (default relayctl-HOSTNAME-NAME)"}},
      {"--http", "ADDR:PORT", Into<&ServeArguments::http>,
       {"also (or only) a web page and HTTP API, such as", "127.0.0.1:8080 (see man relayctl), with a login:",
        "--http-password-file, --http-users, or --http-no-login", "(loopback only)"}},
      {"--http-user", "USER", IntoOptions<&ServeOptions::httpUser>,
       {"the user of --http-password-file (default relaypanel)"}},
      {"--http-password-file", "FILE", IntoOptions<&ServeOptions::httpPasswordFile>,
       {"HTTP Basic login with the password in FILE's first", "line: an admin"}},
      {"--http-users", "FILE", IntoOptions<&ServeOptions::httpUsersFile>,
       {"users and tokens by role, a line each:", "NAME:HASH:viewer|operator|admin[:[BOARD:]RELAYS]",
        "(see man relayctl)"}},
      {"--http-cert", "FILE", IntoOptions<&ServeOptions::httpCert>, {"serve HTTPS with this certificate (and --http-key)"}},
      {"--http-key", "FILE", IntoOptions<&ServeOptions::httpKey>, {"the certificate's private key"}},
      {"--http-host", "NAME",
       [](ServeArguments& arguments, const std::string& value, std::string&) {
         // Collected as typed; the parser checks the names and drops repeated ones.
         arguments.httpHosts.push_back(value);
         return true;
       },
       {"also answer requests for NAME (a name of this machine;", "others get 421: see man relayctl); repeatable"}},
      {"--http-no-login", nullptr,
       [](ServeArguments& arguments, const std::string&, std::string&) {
         // A row without a value has nullptr in its second column. Its function is then called
         // with an empty string, and being called is what counts.
         arguments.options.httpNoLogin = true;
         return true;
       },
       {"no login on a loopback address: every user and program", "of this machine may then switch the relays"}},
      {"--config", "FILE", IntoOptions<&ServeOptions::config>,
       {"the boards' configuration (default:", "$XDG_CONFIG_HOME/relaypanel/boards.toml): without --port",
        "its boards; names, pulses, interlocks and max_on"}},
      {"--socket", "PATH|none", Into<&ServeArguments::socket>,
       {"the local socket for relayctl and relaypanel (default:", "$XDG_RUNTIME_DIR/relaypanel/serve.sock)"}},
      {"--history", "FILE|none", Into<&ServeArguments::history>,
       {"the history of changes (default:", "$XDG_STATE_HOME/relaypanel/history.db; relayctl history",
        "reads it)"}},
      {"--log-level", "LEVEL", TakeLogLevel,
       {"log error, warning, notice, info (the default) or", "debug lines and those above it"}},
      {"--help", nullptr,
       [](ServeArguments& arguments, const std::string&, std::string&) {
         arguments.help = true;
         return true;
       },
       {"print this help and exit (also -h)"}},
  };
  return table;
}

// Pads the left part to the column, or gives it a line of its own when it is too long. The name is
// written together with the first help line, so a row needs at least one.
std::string ServeOptionsHelp() {
  constexpr std::size_t kColumn = 24;
  std::string text = "Options:\n";
  for (const ServeOptionRow& row : ServeOptionTable()) {
    std::string left = std::string("  ") + row.name + (row.value != nullptr ? std::string(" ") + row.value : "");
    // At least two spaces have to remain before the help. "  --password-file FILE" has 22
    // characters and just fits; "  --discovery homeassistant" has 27 and goes on its own line.
    if (left.size() + 2 <= kColumn) {
      left.resize(kColumn, ' ');
    } else {
      text += left + "\n";
      left = std::string(kColumn, ' ');
    }
    for (const std::string& line : row.help) {
      text += left + line + "\n";
      // Blank after the first line, so that the further lines of help stand under it.
      left = std::string(kColumn, ' ');
    }
  }
  return text;
}

}  // namespace serve
