/*
 * Turns the command line of serve into checked options, and then adds what the configuration file
 * says. ParseServeOptions first lets the option table collect the words, and checks them once all
 * are known, so that options which need or exclude each other may come in any order.
 * TakeConfiguration runs on its result and matches the boards with the file's by name or by port.
 * The marks portGiven and nameGiven, and an empty options.restore, tell it what the user chose and
 * what is only a default. Both stop at the first error and leave the reason in `error`.
 */
#include "serve_options.h"

#include "serve_option_table.h"

#include "host_check.h"

#include "mqtt_topics.h"
#include "port_names.h"
#include "relay_words.h"
#include "history_path.h"
#include "serve_socket_path.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace serve {
using mqtt::ParseBrokerUrl;
using mqtt::ValidTopicPrefix;
using relay::NameCharacter;
using relay::ValidBoardName;
using web::HostName;
using web::ParseHttpAddress;
// Exact words in lower case, for --restore and for the file's own setting alike. A new policy
// needs its word here and in RestorePolicyWord.
std::optional<RestorePolicy> RestorePolicyNamed(std::string_view name) {
  if (name == "leave") return RestorePolicy::Leave;
  if (name == "last") return RestorePolicy::Last;
  if (name == "off") return RestorePolicy::Off;
  if (name == "schedule") return RestorePolicy::Schedule;
  return std::nullopt;
}

const char* RestorePolicyWord(RestorePolicy policy) {
  switch (policy) {
    case RestorePolicy::Leave: return "leave";
    case RestorePolicy::Last: return "last";
    case RestorePolicy::Off: return "off";
    case RestorePolicy::Schedule: return "schedule";
  }
  return "leave";
}

namespace {

// "/dev/ttyUSB0" gives "ttyusb0" and "COM3" gives "com3". A port that is neither a path nor a
// number gives an empty name, so the parser checks the port first.
std::string DefaultName(const std::string& port) {
  std::string name;
  if (relay::IsDevicePath(port)) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole text is the name.
    name = port.substr(port.rfind('/') + 1);
  } else if (const std::optional<int> n = relay::ParsePortNumber(port)) {
    name = "com" + std::to_string(*n);
  }
  for (char& c : name) {
    // tolower is undefined for negative values, which a plain char above 127 may have; hence the
    // cast to unsigned char first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!NameCharacter(c)) c = '_';
  }
  return name;
}
}  // namespace

std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& arguments,
                                              const std::string& defaultPort, std::string& error) {
  ServeArguments given;
  ServeOptions& options = given.options;
  given.defaultPort = defaultPort;
  // Returns nullopt itself, which converts to the parser's result, so that an error is set and
  // returned in one statement.
  const auto fail = [&](std::string what) {
    error = std::move(what);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string option = arguments[i];
    std::optional<std::string> value;
    // Split at the first equals sign, so a value may contain more of them. "--poll=" gives an
    // empty value, which is not the same as none: the next word is then left alone.
    if (const std::size_t equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    const auto& table = ServeOptionTable();
    const auto row = std::find_if(table.begin(), table.end(), [&](const ServeOptionRow& r) { return option == r.name; });
    if (row == table.end()) {
      if (option == "--password") {
        return fail("no password on the command line (every user sees it): use --password-file");
      }
      return fail(option.starts_with("-") ? "unknown option " + option : "serve takes no argument " + option);
    }
    if (row->value == nullptr && value) return fail(option + " takes no value");
    if (row->value != nullptr && !value) {
      if (i + 1 >= arguments.size()) return fail(option + " needs a value");
      // The next word is taken whatever it looks like: in "--name --port" the name is "--port",
      // which as a word of its own is not read again.
      value = arguments[++i];
    }
    if (!row->take(given, value.value_or(""), error)) return std::nullopt;
  }
  for (const std::string& host : given.httpHosts) {
    const std::optional<std::string> name = HostName(host);
    if (!name) return fail("--http-host takes a host name, such as pi.lan: " + host);
    // Compared in the form HostName returns, so two spellings that it makes equal are kept once.
    if (std::find(options.httpHosts.begin(), options.httpHosts.end(), *name) == options.httpHosts.end()) {
      options.httpHosts.push_back(*name);
    }
  }
  const std::string& url = given.mqtt;
  const std::string& poll = given.poll;
  const std::string& restore = given.restore;
  const std::string& http = given.http;
  const std::string& socket = given.socket;
  const std::string& historyFile = given.history;
  std::vector<ServeArguments::Board>& boards = given.boards;

  options.socketGiven = !socket.empty();
  // Not given means the default path, and "none" becomes the empty path, which stands for no
  // socket from here on. The history below follows the same rule.
  options.socket = socket.empty() ? relay::DefaultServeSocket() : socket == "none" ? "" : socket;
  if (url.empty() && http.empty() && options.socket.empty()) {
    return fail("serve needs --mqtt mqtt://HOST[:PORT], --http ADDR:PORT or the local socket");
  }
  if (!options.socket.empty() && options.socket.front() != '/') {
    return fail("--socket takes an absolute path, or none: " + options.socket);
  }
  options.history = historyFile.empty() ? history::DefaultHistoryFile() : historyFile == "none" ? "" : historyFile;
  if (!url.empty()) {
    options.broker = ParseBrokerUrl(url, error);
    if (!options.broker) return std::nullopt;
  }
  if (!http.empty()) {
    options.http = ParseHttpAddress(http, error);
    if (!options.http) return std::nullopt;
    // Counts the ways to log in; --http-no-login is one of them, so that it cannot be combined
    // with a password file.
    const int logins = (options.httpPasswordFile.empty() ? 0 : 1) + (options.httpUsersFile.empty() ? 0 : 1) +
                       (options.httpNoLogin ? 1 : 0);
    if (logins > 1) return fail("--http-password-file, --http-users and --http-no-login exclude each other");
    if (!options.http->loopback && options.httpPasswordFile.empty() && options.httpUsersFile.empty()) {
      return fail("--http on " + http + " reaches beyond this machine: it needs --http-password-file or --http-users" +
                  (options.httpNoLogin ? " (--http-no-login is for a loopback address only)" : ""));
    }
    if (logins == 0) {
      return fail("--http asks for a login: give --http-password-file FILE or --http-users FILE, or --http-no-login to serve " +
                  http + " without one (then every user and program of this machine may switch the relays)");
    }
    // True when exactly one of the two is given.
    if (options.httpCert.empty() != options.httpKey.empty()) return fail("--http-cert and --http-key go together");
  } else if (!options.httpPasswordFile.empty() || !options.httpUsersFile.empty() || !options.httpCert.empty() ||
             !options.httpKey.empty() || !options.httpHosts.empty() || options.httpNoLogin) {
    // Refused, since without --http these options would have no effect and the user would not
    // learn of it.
    return fail("--http-password-file, --http-users, --http-cert, --http-key, --http-host and --http-no-login need --http");
  }
  // Marked as neither port nor name given, which lets TakeConfiguration put the file's boards in
  // its place.
  if (boards.empty()) boards.push_back({defaultPort, "", false, false});
  std::set<std::string> seen;
  for (const ServeArguments::Board& board : boards) {
    const std::string& port = board.port;
    if (port.empty() || (!relay::IsDevicePath(port) && !relay::ParsePortNumber(port))) {
      return fail("not a port: " + port + " (COM1 to COM998, or a device path)");
    }
    // A given name is checked as it was typed, while a default one has already been made to fit.
    const std::string name = board.named ? board.name : DefaultName(port);
    if (!ValidBoardName(name)) {
      return fail("not a board name: " + name + " (letters, digits, - and _; at most 64)");
    }
    // Default names can clash as well: /dev/a/x and /dev/b/x are both "x", and one of them then
    // needs a --name.
    if (!seen.insert(name).second) return fail("two boards named " + name);
    options.boards.push_back({port, name, board.portGiven, board.named, RestorePolicy::Leave, {}});
  }
  if (!ValidTopicPrefix(options.prefix)) {
    return fail("not a topic prefix: " + options.prefix + " (levels of letters, digits, - and _)");
  }
  if (!options.discovery.empty() && !options.broker) return fail("--discovery needs --mqtt");
  if (!options.discovery.empty() && options.discovery != "homeassistant") {
    return fail("the only discovery is homeassistant");
  }
  if (!poll.empty()) {
    // At most five digits, so stoi cannot overflow: 99999 still converts and is then refused by
    // the range check.
    const bool digits = poll.size() <= 5 && std::all_of(poll.begin(), poll.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(poll) > 86400) return fail("--poll takes whole seconds from 0 (never) to 86400");
    options.pollSeconds = std::stoi(poll);
  }
  // options.restore stays empty without --restore, and TakeConfiguration relies on that to let the
  // file decide. A policy given here goes to each board.
  if (!restore.empty()) {
    options.restore = RestorePolicyNamed(restore);
    if (!options.restore) return fail("--restore takes leave, last, off or schedule");
    for (BoardOption& board : options.boards) board.restore = *options.restore;
  }
  if (!options.passwordFile.empty() && options.username.empty()) {
    return fail("--password-file needs --username");
  }
  if (!options.cafile.empty() && !(options.broker && options.broker->tls)) {
    return fail("--cafile needs an mqtts:// broker");
  }
  return options;
}

// Expects options that came out of ParseServeOptions. They are changed step by step, so after a
// false they may be half filled in and should not be used.
bool TakeConfiguration(ServeOptions& options, const relay::Configuration& config, std::string& error) {
  options.historyDays = config.historyDays;
  options.location = config.location;
  options.configFile = config.path;
  const bool anyGiven = std::any_of(options.boards.begin(), options.boards.end(),
                                    [](const BoardOption& b) { return b.portGiven || b.nameGiven; });
  // The file's boards take the place of the default one only. A single --port or --name keeps the
  // list as the command line gave it, and a file without boards leaves the default port's board.
  if (!anyGiven && !config.boards.empty()) {
    options.boards.clear();
    for (const relay::BoardSettings& settings : config.boards) {
      // Marked as named but without a given port, so the loop below finds the settings by name and
      // has no port to compare.
      options.boards.push_back({settings.port, settings.name, false, true, RestorePolicy::Leave, settings});
    }
  }
  // Checked again because names change below: with --port COM3 --port COM4 and a file that calls
  // COM3 "com4", both boards would end up as com4.
  std::set<std::string> seen;
  for (BoardOption& board : options.boards) {
    const relay::BoardSettings* settings = nullptr;
    // A given name decides which settings apply, and the file then supplies the port. If --port
    // was given too, it must be the same port as the file's, or serve could switch a different
    // board under that name.
    if (board.nameGiven) {
      settings = config.Board(board.name);
      if (settings != nullptr && board.portGiven && !relay::SamePort(board.port, settings->port)) {
        error = "--port " + board.port + " for the board " + board.name + ", which " + config.path +
                " puts at " + settings->port;
        return false;
      }
      if (settings != nullptr) board.port = settings->port;
    } else {
      // Without a given name the port decides, and the file's name replaces the one made from the
      // port.
      settings = config.BoardAt(board.port);
      if (settings != nullptr) board.name = settings->name;
    }
    if (settings != nullptr) {
      if (settings->failsafe && settings->failsafe->when == relay::Failsafe::When::Broker && !options.broker) {
        error = config.path + ":" + std::to_string(settings->failsafe->whenLine) + ": board." + settings->name +
                ".failsafe.when: \"broker\" needs --mqtt (a failsafe without a broker would never trip)";
        return false;
      }
      board.settings = *settings;
      // The order of precedence is --restore, then the board's own restore word, then "schedule"
      // for a board with entries, and otherwise leave. A word that names no policy counts as
      // leave.
      if (!options.restore && !settings->restore.empty()) {
        board.restore = RestorePolicyNamed(settings->restore).value_or(RestorePolicy::Leave);
      } else if (!options.restore && !settings->schedule.empty()) {
        board.restore = RestorePolicy::Schedule;
      }
    }
    if (!seen.insert(board.name).second) {
      error = "two boards named " + board.name;
      return false;
    }
  }
  return true;
}

}  // namespace serve
