// The command line of relayctl serve.
//
//   serve --mqtt URL [--port PORT [--name NAME]]... [--prefix PREFIX]
//         [--discovery homeassistant] [--poll SECONDS] [--restore POLICY]
//         [--username USER] [--password-file FILE] [--cafile FILE]
//         [--client-id ID]
//
// Every option also takes the form --option=value. A --name names the board
// of the --port before it (one name each); a --name before any --port names
// the default port's board. A board without one is named after its port
// ("com1", or the device file's name for a path). Without --port the one
// board is $RELAYPANEL_PORT, else COM1. Names must differ.
#pragma once

#include "broker_url.h"

#include <optional>
#include <string>
#include <vector>

namespace relayctl {

struct BoardOption {
  std::string port;  // COMn or a device path
  std::string name;
};

// What a board that went away and came back is brought to: left as it comes
// back, to the states it last reported, or all off.
enum class RestorePolicy { Leave, Last, Off };

struct ServeOptions {
  BrokerUrl broker;
  std::vector<BoardOption> boards;
  std::string prefix = "relaypanel";
  std::string discovery;  // "" or "homeassistant"
  int pollSeconds = 10;   // 0: never
  RestorePolicy restore = RestorePolicy::Leave;
  std::string username;
  std::string passwordFile;
  std::string cafile;
  std::string clientId;  // each board connects as CLIENTID-NAME (default relayctl-HOSTNAME-NAME)
};

// `arguments` are those after "serve". `defaultPort` stands in when no --port
// is given. Nothing with `error` set on a wrong command line.
std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& arguments,
                                              const std::string& defaultPort, std::string& error);

}  // namespace relayctl
