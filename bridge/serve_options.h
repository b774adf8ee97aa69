// The command line of relayctl serve.
//
//   serve --mqtt URL [--port PORT [--name NAME]]... [--prefix PREFIX]
//         [--discovery homeassistant] [--poll SECONDS] [--username USER]
//         [--password-file FILE] [--cafile FILE] [--client-id ID]
//
// Every option also takes the form --option=value. The k-th --name names the
// board of the k-th --port; a board without one is named after its port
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

struct ServeOptions {
  BrokerUrl broker;
  std::vector<BoardOption> boards;
  std::string prefix = "relaypanel";
  std::string discovery;  // "" or "homeassistant"
  int pollSeconds = 10;   // 0: never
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
