#include "list_command.h"

#include "ending.h"
#include "port_names.h"
#include "port_scan.h"
#include "relay_words.h"
#include "serial_link.h"
#ifndef RELAYCTL_WITHOUT_SERVE
#include "find_server.h"
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace relayctl {
namespace {
// Keys in the order written; a name that is not valid UTF-8 (a device
// path can be any bytes) is printed with replacement characters.
using Json = nlohmann::ordered_json;
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

int RunList(const CommandLine& options) {
  const relay::PortMap ports = relay::PortMap::ReadCurrent();
  std::vector<int> present = ports.Present();
  // Ports a relayctl serve holds are not probed (it holds them exclusively):
  // its view of the board is shown.
  Json json = Json::array();
#ifndef RELAYCTL_WITHOUT_SERVE
  using namespace std::chrono_literals;
  const std::vector<client::LocalServed> served =
      options.direct ? std::vector<client::LocalServed>{} : client::LocalServedBoards(5s);
  std::erase_if(present, [&](int port) {
    const std::string device = relay::ResolvedPath(ports.DevicePath(port).value_or(""));
    const std::optional<relay::DeviceIdentity> identity = relay::IdentityOfDevice(device);
    const auto held = std::find_if(served.begin(), served.end(),
                                   [&](const client::LocalServed& s) { return identity && s.device == *identity; });
    if (held == served.end()) return false;
    const client::ServedBoard& by = held->board;
    const std::optional<relay::RelayStates> states = by.States();
    const bool answers = by.available && states.has_value();
    const std::string name = "COM" + std::to_string(port);
    if (options.json) {
      Json line = {{"port", name}, {"device", device}, {"answers", answers}};
      if (states) line["relays"] = Json(*states);
      line["served"] = {{"board", by.name}, {"server", held->socket}, {"pid", held->pid}};
      json.push_back(line);
    } else if (!options.quiet) {
      const std::string said = answers ? "board answers  on: " + relay::OnRelaysText(*states) : "no answer";
      std::printf("%-6s %s  served by relayctl serve (process %ld) as %s, %s\n", name.c_str(), device.c_str(),
                  held->pid, by.name.c_str(), said.c_str());
    }
    return true;
  });
#endif
  // Only the ports whose device is there: a port that is not cannot open, and
  // Windows lists its ports rather than having all 998 names tried.
  relay::Link scratch;
  for (const relay::ProbedPort& probed : relay::ProbePorts(scratch, present, ports, EndingRequested)) {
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
                  answered ? ("answers  on: " + relay::OnRelaysText(states)).c_str() : "no answer");
    }
  }
  if (options.json) std::printf("%s\n", Dump(json).c_str());
  return 0;
}

}  // namespace relayctl
