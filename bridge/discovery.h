// Home-automation discovery: one retained config message per relay, so that
// a system that follows the common MQTT discovery convention (the prefix
// "homeassistant") shows the board's sixteen switches without being told.
//
// Topic: DISCOVERY/switch/DEVICEID/relayN/config. The payload is a JSON object
// with the relay's state, command and availability topics, "ON"/"OFF" as its
// payloads, QoS 1, a unique id DEVICEID_relayN and the device (identifier
// DEVICEID, name "Relay board NAME").
#pragma once

#include "bridge_topics.h"

#include <string>
#include <string_view>
#include <vector>

namespace relayctl {

struct RetainedMessage {
  std::string topic;
  std::string payload;
};

// An identifier for the board that stays the same across restarts, re-plugs
// and renamings of the bridge: "relaypanel_" and the board's stable name,
// with every character other than a letter, digit, '-' or '_' made '_'. The
// stable name is that of the entry of `byIdDirectory` (the system's
// /dev/serial/by-id) that leads to the same device as `mappedPath`; without
// one, the device's path with links resolved and "/dev/" left off.
std::string StableDeviceId(const std::string& mappedPath,
                           const std::string& byIdDirectory = "/dev/serial/by-id");

std::vector<RetainedMessage> DiscoveryConfigs(std::string_view discoveryPrefix,
                                              const BoardTopics& topics,
                                              std::string_view boardName,
                                              std::string_view deviceId);

}  // namespace relayctl
