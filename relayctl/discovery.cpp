/*
 * Announces a board's relays as switches for MQTT discovery, one configuration message per relay.
 * StableDeviceId gives the id that DiscoveryConfigs then builds into the topics and unique ids.
 * That id has to stay the same from run to run, or the relays would be announced again as
 * different switches.
 */
#include "discovery.h"

#include "board_protocol.h"
#include "port_names.h"

#include <filesystem>
#include <system_error>

namespace relayctl {
namespace {
// Works byte by byte: each refused byte becomes one underscore, so the length stays the same.
std::string Sanitized(std::string_view text) {
  std::string out;
  for (const char c : text) out += NameCharacter(c) ? c : '_';
  return out;
}

// Only names made of safe characters reach here (topics, names, ids); the
// quotes are all the escaping they need.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
}  // namespace

// Looks in the directory for an entry that resolves to the same device as the mapped path and
// takes that entry's name. With no match the device's own path serves, less its /dev/:
// /dev/ttyUSB0 leaves ttyUSB0.
std::string StableDeviceId(const std::string& mappedPath, const std::string& byIdDirectory) {
  namespace fs = std::filesystem;
  const std::string device = relay::ResolvedPath(mappedPath);
  std::string name = device.starts_with("/dev/") ? device.substr(5) : device;
  // With an error code given, a directory that is missing yields no entries instead of throwing,
  // and the name from the device path stands.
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
  std::vector<RetainedMessage> configs;
  // The same object goes into each message; the shared identifier is what groups the switches
  // under one device.
  const std::string device = "{\"identifiers\":[" + Quoted(deviceId) + "],\"name\":" +
                             Quoted("Relay board " + std::string(boardName)) +
                             ",\"model\":\"16-channel serial relay board\"}";
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    // Relay 3 gets a topic ending in /relay3/config and a unique id ending in _relay3.
    const std::string object = "relay" + std::to_string(relay);
    RetainedMessage& config = configs.emplace_back();
    config.topic = std::string(discoveryPrefix) + "/switch/" + std::string(deviceId) + "/" + object +
                   "/config";
    config.payload = "{\"name\":" + Quoted("Relay " + std::to_string(relay)) +
                     ",\"unique_id\":" + Quoted(std::string(deviceId) + "_" + object) +
                     ",\"state_topic\":" + Quoted(topics.State(relay)) +
                     ",\"command_topic\":" + Quoted(topics.RelaySet(relay)) +
                     ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\"" +
                     ",\"state_on\":\"ON\",\"state_off\":\"OFF\"" +
                     ",\"availability_topic\":" + Quoted(topics.Available()) +
                     ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"" +
                     ",\"qos\":1,\"device\":" + device + "}";
  }
  return configs;
}

}  // namespace relayctl
