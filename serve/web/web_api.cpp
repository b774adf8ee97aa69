#include "web_api.h"

#include "log.h"
#include "several_request.h"

#include "board_config.h"
#include "relay_words.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace serve::web {
namespace {
using Json = nlohmann::ordered_json;

HttpReply Error(int status, const std::string& text, const char* cause = nullptr) {
  return {status, "application/json", ErrorJson(text, cause)};
}

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// 1-16, or a configured name of the board's.
std::optional<int> RelayOf(const BoardView& board, const std::string& word) { return serve::RelayOf(board.names, word); }

// The body as a JSON object, or why not.
std::optional<nlohmann::json> Body(const std::string& body, std::string& error) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  return json;
}

std::optional<std::string> Text(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A command the board has taken is waited for this much longer: its answer
// is the verified board, and a "not done" for a command that was done would
// teach clients to retry into switching twice.
constexpr std::chrono::seconds kVerifyAfterTaken(10);

std::string Seconds(std::chrono::milliseconds time) {
  return std::to_string(time.count() / 1000) + (time.count() % 1000 == 0 ? "" : "." + std::to_string(time.count() % 1000 / 100)) + " s";
}

HttpReply Await(Submitted submitted, std::chrono::milliseconds within) {
  std::future<Outcome>& answer = submitted.outcome;
  if (answer.wait_for(within) != std::future_status::ready) {
    if (submitted.reply->claim.GiveUp()) {
      return Error(504, "not carried out: the board did not take the command within " + Seconds(within), "busy");
    }
    if (answer.wait_for(kVerifyAfterTaken) != std::future_status::ready) {
      return Error(504, "carried out, but not verified within " + Seconds(within + kVerifyAfterTaken), "no-answer");
    }
  }
  try {
    const Outcome got = answer.get();
    return {got.status, "application/json",
            got.view ? BoardViewJson(*got.view) : ErrorJson(got.error, got.cause ? CauseWord(*got.cause) : nullptr),
            got.retryAfterSeconds};
  } catch (const std::future_error&) {
    // Dropped unanswered (the bridge is ending).
    return Error(503, "the command was dropped: the service is ending", "not-there");
  }
}

// A command to its board when the request's access allows it; 403 with the
// reason otherwise, and nothing of it is carried out.
HttpReply Carry(const HttpRequest& request, const std::string& board, const Command& command, WebHub& hub,
                std::chrono::milliseconds verifyWithin) {
  if (const std::string why = request.access.Forbidden(board, command); !why.empty()) {
    Log(Level::Warning, board, "forbidden: " + why + (request.origin.who.empty() ? "" : " (" + request.origin.who + ")"));
    return Error(403, why, "forbidden");
  }
  // What the rules switch on the way (an interlock's partners) is checked
  // by the board's worker, against the states it holds when it plans.
  Command limited = command;
  if (const auto relays = request.access.RelaysOn(board)) {
    limited.only = *relays;
    limited.onlyWho = request.access.Who();
  }
  return Await(hub.Submit(board, limited, request.origin), verifyWithin);
}

// What the request's login may do: {"user": "bob", "role": "operator",
// "relays": [1, 2], "board": "bench"} ("user" null without a login of its
// own, "relays" null for all, "board" null for every board: an operator
// with a board switches nothing on the others).
HttpReply AccessReply(const Access& access) {
  Json relays = nullptr;
  if (access.relays) {
    relays = Json::array();
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      if ((*access.relays)[static_cast<std::size_t>(relay - 1)]) relays.push_back(relay);
    }
  }
  const Json json = {{"user", access.name.empty() ? Json(nullptr) : Json(access.Who())},
                     {"role", RoleWord(access.role)},
                     {"relays", relays},
                     {"board", access.board.empty() ? Json(nullptr) : Json(access.board)}};
  return {200, "application/json", json.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Several relays in one request (several_request.h).
HttpReply SwitchSeveral(const HttpRequest& request, const BoardView& board, WebHub& hub,
                        std::chrono::milliseconds verifyWithin) {
  std::string error;
  bool unknownRelay = false;
  const std::optional<Command> command = ParseSeveral(request.body, board.names, error, unknownRelay);
  if (!command) return Error(unknownRelay ? 404 : 400, unknownRelay ? error + " on " + board.name : error);
  return Carry(request, board.name, *command, hub, verifyWithin);
}

// POST /api/boards/NAME/scenes/SCENE (any body), and
// POST /api/boards/NAME/groups/GROUP with {"state": "on"} or "off".
HttpReply SwitchNamed(const HttpRequest& request, const BoardView& board, const std::string& kind,
                      const std::string& name, WebHub& hub, std::chrono::milliseconds verifyWithin) {
  if (request.method != "POST") return Error(405, "POST only");
  if (kind == "scenes") {
    const relay::Scene* scene = relay::NamedIn(board.scenes, name);
    if (scene == nullptr) return Error(404, "no scene " + name + " on " + board.name);
    return Carry(request, board.name, SceneCommand(*scene), hub, verifyWithin);
  }
  const relay::RelayGroup* group = relay::NamedIn(board.groups, name);
  if (group == nullptr) return Error(404, "no group " + name + " on " + board.name);
  std::string error;
  const std::optional<nlohmann::json> body = Body(request.body, error);
  if (!body) return Error(400, error);
  const std::optional<std::string> state = Text(*body, "state");
  if (state != "on" && state != "off") return Error(400, "state: \"on\" or \"off\"");
  return Carry(request, board.name, GroupCommand(*group, state == "on"), hub, verifyWithin);
}

}  // namespace

std::string BoardViewJson(const BoardView& view) {
  Json relays = Json::array();
  for (std::size_t i = 0; i < view.on.size(); ++i) {
    relays.push_back({{"relay", i + 1},
                      {"name", view.names[i].empty() ? "Relay " + std::to_string(i + 1) : view.names[i]},
                      {"on", view.on[i] ? Json(*view.on[i]) : Json(nullptr)},
                      {"pulse", view.pulses[i]}});
    if (view.scheduled[i]) {
      const std::optional<NextSwitch>& next = view.next[i];
      relays.back()["next"] = next ? Json{{"at", next->at}, {"action", next->on ? "on" : "off"}, {"entry", next->entry}}
                                   : Json(nullptr);
    }
  }
  Json scenes = Json::array();
  for (const relay::Scene& scene : view.scenes) scenes.push_back({{"name", scene.name}, {"on", scene.on}, {"off", scene.off}});
  Json groups = Json::array();
  for (const relay::RelayGroup& group : view.groups) {
    const std::optional<bool> on = GroupOn(group, view.on);
    groups.push_back({{"name", group.name}, {"relays", group.relays}, {"on", on ? Json(*on) : Json(nullptr)}});
  }
  Json json = {{"name", view.name},           {"port", view.port},  {"device", view.device},
               {"available", view.available}, {"relays", relays}};
  // Only where configured: a board without them reads as it always has.
  if (!view.scenes.empty()) json["scenes"] = scenes;
  if (!view.groups.empty()) json["groups"] = groups;
  if (!view.interlocks.empty()) {
    Json interlocks = Json::array();
    for (const relay::Interlock& interlock : view.interlocks) {
      interlocks.push_back({{"relays", interlock.relays}, {"dead_time_ms", interlock.deadTime.count()}});
    }
    json["interlocks"] = interlocks;
  }
  if (!view.deviceId.empty()) json["device_id"] = view.deviceId;
  if (!view.failsafe.empty()) json["failsafe"] = view.failsafe;
  if (!view.available) {
    json["problem"] = view.problem;
    json["cause"] = view.problemCause;
  }
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorJson(const std::string& text, const char* cause) {
  Json json{{"error", text}};
  if (cause != nullptr) json["cause"] = cause;
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Which server this is, and its boards: what a client looking for the serve
// that holds a board needs, in one request.
std::string ServerJson(const std::vector<BoardView>& boards) {
  std::string json = Json{{"server", "relayctl serve"}, {"version", RELAYPANEL_VERSION}, {"pid", ::getpid()}}.dump();
  json.pop_back();
  json += ",\"boards\":[";
  for (std::size_t i = 0; i < boards.size(); ++i) json += (i > 0 ? "," : "") + BoardViewJson(boards[i]);
  return json + "]}";
}

HttpReply Route(const HttpRequest& request, WebHub& hub, std::chrono::milliseconds verifyWithin) {
  if (request.path == "/") {
    if (request.method != "GET") return Error(405, "GET only");
    return {200, "text/html; charset=utf-8", kWebPage};
  }
  if (request.path == "/api") {
    if (request.method != "GET") return Error(405, "GET only");
    return {200, "application/json", ServerJson(hub.Boards())};
  }
  if (request.path == "/api/access") {
    if (request.method != "GET") return Error(405, "GET only");
    return AccessReply(request.access);
  }
  if (request.path == "/api/openapi.json") {
    if (request.method != "GET") return Error(405, "GET only");
    return {200, "application/json", kOpenApi};
  }
  const std::vector<std::string> parts = Segments(request.path);
  if (parts.size() < 2 || parts[0] != "api" || parts[1] != "boards") return Error(404, "no such page");
  const std::vector<BoardView> boards = hub.Boards();
  if (parts.size() == 2) {
    if (request.method != "GET") return Error(405, "GET only");
    std::string body = "[";
    for (std::size_t i = 0; i < boards.size(); ++i) body += (i > 0 ? "," : "") + BoardViewJson(boards[i]);
    return {200, "application/json", body + "]"};
  }
  const auto board = std::find_if(boards.begin(), boards.end(), [&](const BoardView& b) { return b.name == parts[2]; });
  if (board == boards.end()) return Error(404, "no board " + parts[2]);
  if (parts.size() == 3) {
    if (request.method != "GET") return Error(405, "GET only");
    return {200, "application/json", BoardViewJson(*board)};
  }

  if (parts.size() == 4 && parts[3] == "heartbeat") {
    if (request.method != "POST") return Error(405, "POST only");
    if (request.access.role == Role::Viewer) {
      Log(Level::Warning, board->name, "forbidden: a viewer sends no heartbeat (" + request.origin.who + ")");
      return Error(403, "a viewer sends no heartbeat", "forbidden");
    }
    hub.Heartbeat(board->name);
    const Json json = {{"board", board->name}, {"failsafe", board->failsafe.empty() ? Json(nullptr) : Json(board->failsafe)}};
    return {200, "application/json", json.dump()};
  }
  if (parts.size() == 5 && (parts[3] == "scenes" || parts[3] == "groups")) {
    return SwitchNamed(request, *board, parts[3], parts[4], hub, verifyWithin);
  }
  if (parts.size() == 4 && parts[3] == "relays") {
    if (request.method != "POST") return Error(405, "POST only");
    return SwitchSeveral(request, *board, hub, verifyWithin);
  }
  const bool all = parts.size() == 4 && parts[3] == "all";
  const bool relayPath = (parts.size() == 5 || (parts.size() == 6 && parts[5] == "pulse")) && parts[3] == "relays";
  if (!all && !relayPath) return Error(404, "no such page");
  if (request.method != "POST") return Error(405, "POST only");
  Command command;
  if (relayPath) {
    const std::optional<int> relay = RelayOf(*board, parts[4]);
    if (!relay) return Error(404, "no relay " + parts[4] + " on " + board->name);
    command.relay = *relay;
  }
  std::string error;
  const std::optional<nlohmann::json> body = Body(request.body, error);
  if (!body) return Error(400, error);
  if (parts.size() == 6) {
    command.action = Command::Action::Pulse;
    if (body->contains("duration")) {
      const std::optional<std::string> duration = Text(*body, "duration");
      command.length = duration ? relay::ParseDuration(*duration) : std::nullopt;
      if (!command.length || command.length->count() == 0) {
        return Error(400, "duration: a whole number with ms, s, m or h, such as \"500ms\"");
      }
    }
  } else {
    const std::optional<std::string> state = Text(*body, "state");
    if (state == "on") {
      command.action = Command::Action::On;
    } else if (state == "off") {
      command.action = Command::Action::Off;
    } else if (state == "toggle" && !all) {
      command.action = Command::Action::Toggle;
    } else {
      return Error(400, all ? "state: \"on\" or \"off\"" : "state: \"on\", \"off\" or \"toggle\"");
    }
    command.all = all;
  }
  return Carry(request, board->name, command, hub, verifyWithin);
}

}  // namespace serve::web
