/*
 * Builds the MQTT messages that announce a board to home automation, and the payloads of its
 * events and attributes. StableDeviceId picks the id; DeviceConfig then puts the id it is given
 * into the config topic and every unique_id, so a different id makes a different device for the
 * receiver. The sensors in the config read keys that AttributesPayload and EventPayload write, so
 * the two sides have to change together. Nothing is kept between calls.
 */
#include "discovery.h"

#include "board_config.h"
#include "port_names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace serve::mqtt {
namespace {
// One character in gives one out, so different texts can come out alike.
std::string Sanitized(std::string_view text) {
  std::string out;
  for (const char c : text) out += NameCharacter(c) ? c : '_';
  return out;
}

// The name of the entry of `directory` that leads to `device`; "" for none.
std::string EntryLeadingTo(const std::string& directory, const std::string& device) {
  std::error_code error;
  // With `error` passed, a directory that cannot be opened gives an empty loop instead of an
  // exception; having no such directory then simply means no entry.
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory, error)) {
    // Both sides have been through ResolvedPath, the caller's `device` included, so a link and the
    // device it leads to compare equal.
    if (relay::ResolvedPath(entry.path().string()) == device) return entry.path().filename().string();
  }
  return {};
}
}  // namespace

// Tries the sources from the most lasting to the least and stops at the first that gives a name:
// the configured id, the by-id link, the by-path link, the device path. The source goes back with
// the id, so that IdNotice can tell whether it may change.
StableId StableDeviceId(const std::string& configuredId, const std::string& mappedPath,
                        const SerialLinkDirectories& directories) {
  if (!configuredId.empty()) return {"relaypanel_" + Sanitized(configuredId), StableId::Source::Configured};
  const std::string device = relay::ResolvedPath(mappedPath);
  if (const std::string byId = EntryLeadingTo(directories.byId, device); !byId.empty()) {
    return {"relaypanel_" + Sanitized(byId), StableId::Source::ById};
  }
  if (const std::string byPath = EntryLeadingTo(directories.byPath, device); !byPath.empty()) {
    return {"relaypanel_" + Sanitized(byPath), StableId::Source::ByPath};
  }
  // Only the part after /dev/ goes into the id: /dev/ttyUSB0 is passed on as ttyUSB0. A path
  // elsewhere is used whole.
  const std::string name = device.starts_with("/dev/") ? device.substr(5) : device;
  return {"relaypanel_" + Sanitized(name), StableId::Source::DevicePath};
}

std::string IdNotice(std::string_view boardName, const StableId& id, std::string_view configPath) {
  std::string when;
  if (id.source == StableId::Source::ByPath) {
    when = "the USB socket it is plugged into (/dev/serial/by-path): it changes when the board moves to another socket";
  } else if (id.source == StableId::Source::DevicePath) {
    when = "its device path: it changes when the system numbers the device otherwise";
  } else {
    // A configured id or a by-id name does not depend on the socket or the device's number, so
    // there is nothing to tell and the text is empty.
    return {};
  }
  return "its home-automation id " + id.id + " comes from " + when + "; to keep it, set id = \"...\" in [board." +
         std::string(boardName) + "] of " + std::string(configPath);
}

std::string AdapterSerialNumber(const std::string& device) {
  namespace fs = std::filesystem;
  const std::string name = fs::path(device).filename().string();
  if (name.empty()) return {};
  std::error_code error;
  // The tty's device, then up through the interface to the USB device,
  // which has the serial number.
  fs::path at = fs::canonical("/sys/class/tty/" + name + "/device", error);
  // Looks at four directories at most, the tty's own included, and takes the nearest serial
  // number, since hubs further up can have one too. A device unknown to sysfs sets `error`, which
  // skips the loop and gives an empty string.
  for (int up = 0; !error && up < 4 && !at.empty() && at != at.root_path(); ++up, at = at.parent_path()) {
    std::ifstream serial(at / "serial");
    std::string number;
    if (serial && std::getline(serial, number) && !number.empty()) return number;
  }
  return {};
}

// One message describes the whole board, with every entity as a component below it. The receiver
// knows an entity by its unique_id, so these must stay the same from run to run, while the names
// shown may change freely.
RetainedMessage DeviceConfig(std::string_view discoveryPrefix, const BoardTopics& topics,
                             const DeviceDescription& device) {
  using Json = nlohmann::ordered_json;
  Json info = {{"identifiers", Json::array({device.id})},
               {"name", device.boardName},
               {"model", "16-channel serial relay board"},
               {"sw_version", RELAYPANEL_VERSION}};
  // Left out when not found, so that no empty number is shown.
  if (!device.serialNumber.empty()) info["serial_number"] = device.serialNumber;
  Json components = Json::object();
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const std::size_t i = static_cast<std::size_t>(relay - 1);
    const std::string object = "relay" + std::to_string(relay);
    // The configured name is only for show; `object` is built from the number, so renaming relay 5
    // keeps its id ending in _relay5.
    const std::string name = device.relayNames[i].empty() ? "Relay " + std::to_string(relay) : device.relayNames[i];
    components[object] = {{"platform", "switch"},
                          {"unique_id", device.id + "_" + object},
                          {"name", name},
                          {"command_topic", topics.RelaySet(relay)},
                          {"state_topic", topics.State(relay)},
                          {"json_attributes_topic", topics.Attributes()}};
    // The same topic serves twice: the template picks `at` out of its JSON as the state, and the
    // whole object becomes the attributes.
    if (device.scheduled[i]) {
      components[object + "_next"] = {{"platform", "sensor"},
                                      {"unique_id", device.id + "_" + object + "_next"},
                                      {"name", name + " next switch"},
                                      {"state_topic", topics.RelayNext(relay)},
                                      {"value_template", "{{ value_json.at }}"},
                                      {"json_attributes_topic", topics.RelayNext(relay)},
                                      {"device_class", "timestamp"}};
    }
    // A relay with pulses gets two entities more: a number that sets the length through the
    // topic's /set and reads it back from the topic itself, and a button that starts the pulse.
    if (device.pulses[i]) {
      components[object + "_pulse_length"] = {{"platform", "number"},
                                               {"unique_id", device.id + "_" + object + "_pulse_length"},
                                               {"name", name + " pulse length"},
                                               {"command_topic", topics.PulseLength(relay) + "/set"},
                                               {"state_topic", topics.PulseLength(relay)},
                                               {"min", kShortestPulseMs},
                                               {"max", kLongestPulseMs},
                                               {"step", 10},
                                               {"mode", "box"},
                                               {"unit_of_measurement", "ms"},
                                               {"entity_category", "config"}};
      components[object + "_pulse"] = {{"platform", "button"},
                                       {"unique_id", device.id + "_" + object + "_pulse"},
                                       {"name", name + " pulse"},
                                       {"command_topic", topics.RelayPulse(relay)},
                                       {"payload_press", "PRESS"},
                                       {"json_attributes_topic", topics.Attributes()}};
    }
  }
  // Scene and group names may hold spaces and capitals, which component ids
  // may not; two names that come out alike get a number each.
  std::set<std::string> objects;
  const auto objectFor = [&](const std::string& kind, const std::string& name) {
    // The kind goes in front, so a scene and a group of the same name do not collide.
    std::string object = kind + "_";
    for (const char c : relay::FoldedRelayName(name)) object += NameCharacter(c) ? c : '_';
    std::string unique = object;
    // insert fails for an id already taken and reserves a free one in the same step. If two scenes
    // both come to scene_all_off, the first keeps it and the second becomes scene_all_off_2. The
    // numbers follow the order of the list, so changing the order of such names swaps their ids.
    for (int n = 2; !objects.insert(unique).second; ++n) unique = object + "_" + std::to_string(n);
    return unique;
  };
  // A scene can only be called, so it has a command topic and no state.
  for (const std::string& scene : device.scenes) {
    const std::string object = objectFor("scene", scene);
    components[object] = {{"platform", "scene"},
                          {"unique_id", device.id + "_" + object},
                          {"name", scene},
                          {"command_topic", topics.SceneSet(scene)},
                          {"payload_on", "PRESS"}};
  }
  // Unlike a scene, a group is a switch with a state of its own to read back.
  for (const std::string& group : device.groups) {
    const std::string object = objectFor("group", group);
    components[object] = {{"platform", "switch"},
                          {"unique_id", device.id + "_" + object},
                          {"name", group},
                          {"command_topic", topics.GroupSet(group)},
                          {"state_topic", topics.Group(group)},
                          {"json_attributes_topic", topics.Attributes()}};
  }
  components["restore"] = {{"platform", "select"},
                           {"unique_id", device.id + "_restore"},
                           {"name", "After a power cut"},
                           {"command_topic", topics.RestoreSet()},
                           {"state_topic", topics.Restore()},
                           {"options", Json::array({"leave", "last", "off"})},
                           {"entity_category", "config"}};
  // The choice "schedule" is offered only when at least one relay has a schedule to follow.
  if (std::any_of(device.scheduled.begin(), device.scheduled.end(), [](bool s) { return s; })) {
    components["restore"]["options"].push_back("schedule");
  }
  if (device.failsafe) {
    // The options come from FailsafeWord rather than from literals, so this list cannot drift from
    // the words that function gives.
    components["failsafe"] = {{"platform", "sensor"},
                              {"unique_id", device.id + "_failsafe"},
                              {"name", "Failsafe"},
                              {"state_topic", topics.Failsafe()},
                              {"device_class", "enum"},
                              {"options", Json::array({FailsafeWord(FailsafeState::Armed), FailsafeWord(FailsafeState::Tripped)})},
                              {"entity_category", "diagnostic"}};
  }
  // These types must match the event_type values of EventPayload; the receiver does not accept a
  // type missing from this list.
  components["events"] = {{"platform", "event"},
                          {"unique_id", device.id + "_events"},
                          {"name", "Rules"},
                          {"state_topic", topics.Event()},
                          {"event_types", Json::array({"refused", "max_on"})}};
  // Reads the last_answer key of AttributesPayload; renaming it there would leave this sensor
  // without a value.
  components["last_answer"] = {{"platform", "sensor"},
                               {"unique_id", device.id + "_last_answer"},
                               {"name", "Last answer"},
                               {"state_topic", topics.Attributes()},
                               {"value_template", "{{ value_json.last_answer }}"},
                               {"device_class", "timestamp"},
                               {"entity_category", "diagnostic"}};
  components["port_device"] = {{"platform", "sensor"},
                               {"unique_id", device.id + "_port_device"},
                               {"name", "Port device"},
                               {"state_topic", topics.Attributes()},
                               {"value_template", "{{ value_json.device }}"},
                               {"entity_category", "diagnostic"}};
  // Availability and qos stand at the top and so hold for all components; when the board is gone,
  // every entity becomes unavailable together.
  const Json config = {{"device", info},
                       {"origin", {{"name", "relaypanel"}, {"sw_version", RELAYPANEL_VERSION}}},
                       {"availability_topic", topics.Available()},
                       {"qos", 1},
                       {"components", components}};
  // Names can hold bytes that are not valid UTF-8. With `replace` these become the replacement
  // character, where dump would by default throw and no config would be made.
  return {std::string(discoveryPrefix) + "/device/" + device.id + "/config",
          config.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::string DiscoveryStatusTopic(std::string_view discoveryPrefix) {
  return std::string(discoveryPrefix) + "/status";
}

// The + stands for exactly one topic level, here the object's name, so one subscription finds all
// the switch configs under this id.
std::string EarlierConfigFilter(std::string_view discoveryPrefix, std::string_view id) {
  return std::string(discoveryPrefix) + "/switch/" + std::string(id) + "/+/config";
}

bool IsEarlierConfigTopic(std::string_view discoveryPrefix, std::string_view id, std::string_view topic) {
  const std::string start = std::string(discoveryPrefix) + "/switch/" + std::string(id) + "/";
  if (!topic.starts_with(start) || !topic.ends_with("/config")) return false;
  const std::string_view object = topic.substr(start.size(), topic.size() - start.size() - 7);
  // The 7 is the length of "/config". The last test is needed because start and end can share a
  // slash: for P/switch/ID/config only 6 characters follow the start, the subtraction wraps round,
  // and `object` becomes "config", which the tests before it let through.
  return !object.empty() && object.find('/') == std::string_view::npos && topic.size() > start.size() + 7;
}

bool IsEarlierConfig(std::string_view payload) {
  // An empty payload is how MQTT clears a retained message, so nothing is left there to replace.
  // One with the migrate_discovery key is the marker for the move to device discovery, not a
  // switch's config. The key is searched for as text, without parsing the payload.
  return !payload.empty() && payload.find("\"migrate_discovery\"") == std::string_view::npos;
}

// Gives an event for two cases only: any refused record, and a switching by the time limit that
// was done. A refused one from the time limit counts as "refused", as that is tested first.
// Everything else gives nothing, so ordinary switching makes no event.
std::optional<std::string> EventPayload(const history::SwitchRecord& record) {
  using Json = nlohmann::ordered_json;
  const bool refused = record.result == history::Result::Refused;
  const bool timeLimit = record.source == history::Source::MaxOn && record.result == history::Result::Done;
  if (!refused && !timeLimit) return std::nullopt;
  Json event = {{"event_type", refused ? "refused" : "max_on"},
                {"action", record.action},
                {"source", history::SourceWord(record.source)},
                {"detail", record.detail}};
  if (!record.reason.empty()) event["reason"] = record.reason;
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// All three values go out as strings even when empty, so the keys the templates read are always
// there. Bytes that are not UTF-8 are replaced here too instead of making dump throw.
std::string AttributesPayload(std::string_view port, std::string_view device, std::string_view lastAnswer) {
  using Json = nlohmann::ordered_json;
  const Json attributes = {{"port", port}, {"device", device}, {"last_answer", lastAnswer}};
  return attributes.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace serve::mqtt
