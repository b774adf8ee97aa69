// The command line of relayctl serve.
//
//   serve --mqtt URL [--port PORT [--name NAME]]... [--prefix PREFIX]
//         [--discovery homeassistant] [--poll SECONDS] [--restore POLICY]
//         [--username USER] [--password-file FILE] [--cafile FILE]
//         [--client-id ID] [--config FILE] [--http ADDR:PORT
//         [--http-user USER] [--http-password-file FILE | --http-users FILE]
//         [--http-cert FILE --http-key FILE] [--http-host NAME]...
//         [--http-no-login]] [--socket PATH|none] [--history FILE|none]
//         [--log-level LEVEL]
//
// The history (--history) is by default history::DefaultHistoryFile().
// The local socket (--socket; by default relay::DefaultServeSocket()) and
// --mqtt and --http: at least one of the three. --http asks for a login: it needs
// --http-password-file (one user, an admin) or --http-users (users and
// tokens by role, web_users.h), or --http-no-login, which only a loopback
// address takes.
//
// Every option also takes the form --option=value. A --name names the board
// of the --port before it (one name each); a --name before any --port names
// the default port's board. A board without one is named after its port
// ("com1", or the device file's name for a path). Without --port the one
// board is $RELAYPANEL_PORT, else COM1. Names must differ.
#pragma once

#include "board_config.h"
#include "broker_url.h"
#include "http_address.h"
#include "log.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

// What a board back from a power cut (states no command explains) is
// brought to: left as it comes back, to the states it should hold (its last
// answer with the commands taken since), or all off. Schedule: its relays
// with a schedule put as the schedule says, at the service's start and
// whenever the board comes back (the others left as they are); the default
// of a board with a schedule.
enum class RestorePolicy { Leave, Last, Off, Schedule };
// "leave", "last", "off", "schedule", and back.
std::optional<RestorePolicy> RestorePolicyNamed(std::string_view name);
const char* RestorePolicyWord(RestorePolicy policy);

struct BoardOption {
  std::string port;  // COMn or a device path
  std::string name;
  bool portGiven = false;  // by its own --port
  bool nameGiven = false;  // by a --name
  RestorePolicy restore = RestorePolicy::Leave;
  // The configuration's board (names and rules), when it has this one.
  std::optional<relay::BoardSettings> settings;
};

struct ServeOptions {
  std::optional<mqtt::BrokerUrl> broker;  // --mqtt
  std::optional<web::HttpAddress> http;  // --http
  std::string httpUser = "relaypanel";
  std::string httpPasswordFile;
  std::string httpUsersFile;
  std::string httpCert;
  std::string httpKey;
  std::vector<std::string> httpHosts;  // --http-host, each once
  bool httpNoLogin = false;            // --http-no-login (loopback only)
  std::string socket;                  // "" for none (--socket none)
  bool socketGiven = false;            // by --socket: a failure to listen there ends serve
  std::string history;                 // "" for none (--history none)
  int historyDays = 90;                // the configuration's history_days
  std::vector<BoardOption> boards;
  std::string prefix = "relaypanel";
  std::string discovery;  // "" or "homeassistant"
  int pollSeconds = 10;   // 0: never
  Level logLevel = Level::Info;  // --log-level: the least a logged line is
  std::optional<RestorePolicy> restore;  // --restore, for every board
  std::string config;                   // --config
  std::string configFile;               // the configuration file read (--config or the default)
  relay::Location location;             // its [location]
  std::string username;
  std::string passwordFile;
  std::string cafile;
  std::string clientId;  // each board connects as CLIENTID-NAME (default relayctl-HOSTNAME-NAME)
};

// `arguments` are those after "serve". `defaultPort` stands in when no --port
// is given. Nothing with `error` set on a wrong command line.
std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& arguments,
                                              const std::string& defaultPort, std::string& error);

// The configuration file's part. Without --port and --name, its boards (when
// it has any). Otherwise a board named by --name gets the settings of the
// file's board of that name (and its port, when it has no --port of its
// own), and a board with only a --port those of the file's board at that
// port (and its name). A board's `restore` holds unless --restore was given.
// False, with `error` set, for a --port other than the file's board's, or
// two boards of one name, and for a failsafe that waits for the broker
// without --mqtt.
bool TakeConfiguration(ServeOptions& options, const relay::Configuration& config, std::string& error);

}  // namespace serve
