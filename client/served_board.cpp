/*
 * Turns relayctl serve's JSON answers into the client's structs. ParseBoard, ParseServerInfo and
 * ParseError each parse with the parser's exceptions off, so malformed text gives a discarded
 * value that the first type check turns away. Single boards and the list in a server's answer go
 * through the same BoardOf. A fault in a board's relays makes the whole answer nothing, while
 * missing optional texts come out empty.
 */
#include "served_board.h"

#include <nlohmann/json.hpp>

namespace client {
namespace {
using Json = nlohmann::json;

std::string Text(const Json& json, const char* key) {
  // find gives end() also when json is no object, and a value of another type counts as missing.
  const auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The numbers 1-16 of a JSON array; anything else in it left out.
std::vector<int> Relays(const Json& list) {
  std::vector<int> relays;
  for (const Json& item : list.is_array() ? list : Json::array()) {
    if (item.is_number_unsigned() && item.get<unsigned>() >= 1 && item.get<unsigned>() <= relay::kRelayCount) {
      relays.push_back(static_cast<int>(item.get<unsigned>()));
    }
  }
  return relays;
}

std::optional<ServedBoard> BoardOf(const Json& json) {
  // contains comes before json["relays"] because [] on a const object requires the key to be
  // there.
  if (!json.is_object() || !json.contains("relays") || !json["relays"].is_array()) return std::nullopt;
  ServedBoard board;
  board.name = Text(json, "name");
  board.port = Text(json, "port");
  board.device = Text(json, "device");
  board.identity = relay::ParseIdentity(Text(json, "device_id"));
  board.available = json.value("available", false);
  board.problem = Text(json, "problem");
  board.cause = Text(json, "cause");
  for (const Json& relay : json["relays"]) {
    if (!relay.is_object() || !relay.contains("relay") || !relay["relay"].is_number_unsigned()) return std::nullopt;
    const auto number = relay["relay"].get<unsigned>();
    // A relay number out of range drops the whole board, where Relays just skips it; the check
    // also keeps i inside the arrays.
    if (number < 1 || number > relay::kRelayCount) return std::nullopt;
    const std::size_t i = number - 1;
    // Without a boolean the state stays unknown, not off, and States() then gives nothing for the
    // board.
    if (relay.contains("on") && relay["on"].is_boolean()) board.on[i] = relay["on"].get<bool>();
    const std::string name = Text(relay, "name");
    // The API names an unnamed relay "Relay N".
    board.names[i] = name == "Relay " + std::to_string(number) ? "" : name;
  }
  for (const Json& scene : json.value("scenes", Json::array())) {
    if (scene.is_object() && !Text(scene, "name").empty()) board.scenes.push_back(Text(scene, "name"));
  }
  for (const Json& interlock : json.value("interlocks", Json::array())) {
    if (interlock.is_object()) board.interlocks.push_back(Relays(interlock.value("relays", Json::array())));
  }
  board.switchedOffFirst = Relays(json.value("switched_off_first", Json::array()));
  return board;
}
}  // namespace

std::optional<relay::RelayStates> ServedBoard::States() const {
  relay::RelayStates states{};
  for (std::size_t i = 0; i < on.size(); ++i) {
    if (!on[i]) return std::nullopt;
    states[i] = *on[i];
  }
  return states;
}

std::optional<ServedBoard> ParseBoard(const std::string& json) {
  return BoardOf(Json::parse(json, nullptr, false));
}

namespace {
std::optional<std::vector<ServedBoard>> BoardsOf(const Json& parsed) {
  if (!parsed.is_array()) return std::nullopt;
  std::vector<ServedBoard> boards;
  for (const Json& item : parsed) {
    std::optional<ServedBoard> board = BoardOf(item);
    // One unreadable board refuses the whole list, rather than leaving a board out unnoticed.
    if (!board) return std::nullopt;
    boards.push_back(std::move(*board));
  }
  return boards;
}
}  // namespace

std::optional<ServerInfo> ParseServerInfo(const std::string& json) {
  const Json parsed = Json::parse(json, nullptr, false);
  if (!parsed.is_object() || Text(parsed, "server") != "relayctl serve") return std::nullopt;
  // A missing list becomes null, which BoardsOf refuses; an empty array is a server without
  // boards.
  std::optional<std::vector<ServedBoard>> boards = BoardsOf(parsed.value("boards", Json()));
  if (!boards) return std::nullopt;
  return ServerInfo{Text(parsed, "server"), Text(parsed, "version"), parsed.value("pid", 0L), std::move(*boards)};
}

ServedError ParseError(const std::string& json) {
  const Json parsed = Json::parse(json, nullptr, false);
  if (!parsed.is_object() || Text(parsed, "error").empty()) return {json, ""};
  return {Text(parsed, "error"), Text(parsed, "cause")};
}

}  // namespace client
