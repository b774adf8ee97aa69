// Home-automation discovery, as Home Assistant (2024.11 and later) takes it:
// one retained device config per board at DISCOVERY/device/ID/config, with
// the board's sixteen switches and a button for each relay that has a
// configured pulse; and the move from the one-config-per-relay messages
// (DISCOVERY/switch/ID/relayN/config) this bridge published before.
//
// The device config (full key names, keys in this order):
//   device        identifiers [ID], name (the board's), model, sw_version,
//                 serial_number (where the adapter has one)
//   origin        name "relaypanel", sw_version
//   availability_topic PREFIX/NAME/available, qos 1
//   components    relayN: platform switch, unique_id ID_relayN, name (the
//                 relay's configured one, else "Relay N"), command_topic,
//                 state_topic, json_attributes_topic; relayN_pulse: platform
//                 button, unique_id ID_relayN_pulse, name "NAME pulse",
//                 command_topic PREFIX/NAME/relay/N/pulse, payload_press
//                 PRESS, json_attributes_topic; scene_S (a configured
//                 scene): platform scene, unique_id ID_scene_S, name, its
//                 command_topic, payload_on PRESS; group_G (a configured
//                 group): platform switch, unique_id ID_group_G, name, its
//                 command_topic and state_topic, json_attributes_topic. S and
//                 G are the names in lower case, anything but letters,
//                 digits, - and _ made _ (and _2, _3 where two would meet).
//                 relayN_pulse_length (a relay with a pulse): platform
//                 number, its length in ms (10 to 3600000, step 10, mode
//                 box), entity_category config; restore: platform select,
//                 "After a power cut", options leave, last, off (and
//                 schedule for a board with a schedule),
//                 entity_category config;
//                 events (platform event, unique_id ID_events, name
//                 "Rules", state_topic PREFIX/NAME/event, event_types
//                 refused and max_on); last_answer and port_device
//                 (platform sensor, entity_category diagnostic, from the
//                 attributes topic: the time of the board's last answer, a
//                 timestamp, and the device its port leads to)
// A component's discovery id ("ID relayN") is the earlier config's ("ID"
// as node, "relayN" as object), so Home Assistant's migration keeps the
// user's entities.
#pragma once

#include "mqtt_topics.h"
#include "switch_record.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::mqtt {

struct RetainedMessage {
  std::string topic;
  std::string payload;
};

// Where a board's id came from: the configuration's `id`, the entry of
// /dev/serial/by-id or /dev/serial/by-path that leads to its device, or the
// device's own path.
struct StableId {
  enum class Source { Configured, ById, ByPath, DevicePath };
  std::string id;  // "relaypanel_" and the name, anything but letters, digits, - and _ made _
  Source source = Source::DevicePath;
};

struct SerialLinkDirectories {
  std::string byId = "/dev/serial/by-id";
  std::string byPath = "/dev/serial/by-path";
};

// The first of: `configuredId`; the by-id entry, then the by-path entry, that
// leads to the device `mappedPath` leads to; that device's path with "/dev/"
// left off.
StableId StableDeviceId(const std::string& configuredId, const std::string& mappedPath,
                        const SerialLinkDirectories& directories = {});

// For an id that can change (by-path, device path): one line that says when,
// and how to pin it (`id` in [board.NAME] of `configPath`). "" otherwise.
std::string IdNotice(std::string_view boardName, const StableId& id, std::string_view configPath);

// The USB serial number of the adapter behind `device` (/dev/ttyUSB0), from
// sysfs; "" when it has none or is no USB device.
std::string AdapterSerialNumber(const std::string& device);

struct DeviceDescription {
  std::string id;
  std::string boardName;
  std::string serialNumber;                   // "" when none
  std::array<std::string, relay::kRelayCount> relayNames;     // "" when not named
  std::array<bool, relay::kRelayCount> pulses{};              // a pulse is configured
  std::vector<std::string> scenes;                            // their names, as configured
  std::vector<std::string> groups;
  std::array<bool, relay::kRelayCount> scheduled{};           // a schedule entry switches it
  bool failsafe = false;                                      // the board has one
};

// DISCOVERY/device/ID/config and its payload.
RetainedMessage DeviceConfig(std::string_view discoveryPrefix, const BoardTopics& topics,
                             const DeviceDescription& device);

// DISCOVERY/status: Home Assistant's own availability ("online" when it
// (re)starts).
std::string DiscoveryStatusTopic(std::string_view discoveryPrefix);
// DISCOVERY/switch/ID/+/config: where the earlier per-relay configs are.
std::string EarlierConfigFilter(std::string_view discoveryPrefix, std::string_view id);
// Whether `topic` is under that filter.
bool IsEarlierConfigTopic(std::string_view discoveryPrefix, std::string_view id, std::string_view topic);
// Whether a payload there is an earlier config still to migrate (not empty,
// not the migration marker).
bool IsEarlierConfig(std::string_view payload);
// The payload that tells Home Assistant a config is moving elsewhere.
inline constexpr std::string_view kMigrateDiscovery = R"({"migrate_discovery":true})";

// For PREFIX/NAME/event: {"event_type": "refused", "action": "relays 3, 4
// on", "reason": ..., "source": "mqtt", "detail": ...} for a request a rule
// refused, {"event_type": "max_on", "action": "relay 6 off", ...} for a
// relay switched off at its time limit; nothing for any other record.
std::optional<std::string> EventPayload(const history::SwitchRecord& record);

// {"port":"COM1","device":"/dev/ttyUSB0","last_answer":"2026-12-16T10:00:00Z"}
std::string AttributesPayload(std::string_view port, std::string_view device, std::string_view lastAnswer);

}  // namespace serve::mqtt
