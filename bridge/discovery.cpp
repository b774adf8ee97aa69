#include "discovery.h"

#include "board_protocol.h"
#include "port_names.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace relayctl {
namespace {
std::string Sanitized(std::string_view text) {
  std::string out;
  for (const char c : text) out += NameCharacter(c) ? c : '_';
  return out;
}
}  // namespace

std::string StableDeviceId(const std::string& mappedPath, const std::string& byIdDirectory) {
  namespace fs = std::filesystem;
  const std::string device = relay::ResolvedPath(mappedPath);
  std::string name = device.starts_with("/dev/") ? device.substr(5) : device;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(byIdDirectory, error)) {
    if (relay::ResolvedPath(entry.path().string()) == device) {
      name = entry.path().filename().string();
      break;
    }
  }
  return "relaypanel_" + Sanitized(name);
}

std::vector<RetainedMessage> DiscoveryConfigs(std::string_view discoveryPrefix,
                                              const BoardTopics& topics,
                                              std::string_view boardName,
                                              std::string_view deviceId) {
  // Keys in the order written, as Home Assistant's own examples give them.
  using Json = nlohmann::ordered_json;
  std::vector<RetainedMessage> configs;
  const Json device = {{"identifiers", Json::array({deviceId})},
                       {"name", "Relay board " + std::string(boardName)},
                       {"model", "16-channel serial relay board"}};
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const std::string object = "relay" + std::to_string(relay);
    RetainedMessage& config = configs.emplace_back();
    config.topic = std::string(discoveryPrefix) + "/switch/" + std::string(deviceId) + "/" + object +
                   "/config";
    const Json payload = {{"name", "Relay " + std::to_string(relay)},
                          {"unique_id", std::string(deviceId) + "_" + object},
                          {"state_topic", topics.State(relay)},
                          {"command_topic", topics.RelaySet(relay)},
                          {"payload_on", "ON"},
                          {"payload_off", "OFF"},
                          {"state_on", "ON"},
                          {"state_off", "OFF"},
                          {"availability_topic", topics.Available()},
                          {"payload_available", "online"},
                          {"payload_not_available", "offline"},
                          {"qos", 1},
                          {"device", device}};
    config.payload = payload.dump();
  }
  return configs;
}

}  // namespace relayctl
