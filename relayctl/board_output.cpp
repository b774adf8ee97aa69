#include "board_output.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace relayctl {
namespace {
// Keys in the order written; a name that is not valid UTF-8 (a device path
// can be any bytes) is printed with replacement characters.
using Json = nlohmann::ordered_json;

std::string BoardJson(const OutputBoard& board, const relay::RelayStates& states) {
  Json json = {{"port", board.port}, {"device", board.device}, {"relays", Json(states)}};
  if (board.names) json["names"] = Json(*board.names);
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

void PrintStates(const CommandLine& options, const OutputBoard& board, const relay::RelayStates& states) {
  if (options.json) {
    std::printf("%s\n", BoardJson(board, states).c_str());
  } else if (!options.quiet) {
    std::printf("%s  on: %s\n", relay::StatesText(states).c_str(), relay::OnRelaysText(states).c_str());
    for (int relay = 1; board.names && relay <= relay::kRelayCount; ++relay) {
      const std::size_t i = static_cast<std::size_t>(relay - 1);
      const std::string& name = (*board.names)[i];
      if (!name.empty()) std::printf("%2d %-3s  %s\n", relay, states[i] ? "on" : "off", name.c_str());
    }
  }
}

}  // namespace relayctl
