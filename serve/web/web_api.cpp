/*
 * Answers the API's requests with JSON. Route finds the row and the board; for a switching
 * request, one of the Switch functions turns path and body into a Command, Carry checks it against
 * the request's access and submits it to the hub, and Await waits for the outcome and words the
 * reply. Requests that only read are answered from the views the hub returns, through
 * BoardViewJson. A request refused for its path, body or access never reaches Submit.
 */
#include "web_api.h"

#include "log.h"
#include "route_table.h"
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

// 1-16, or a configured name of the board's.
std::optional<int> RelayOf(const BoardView& board, const std::string& word) { return serve::RelayOf(board.names, word); }

// The body as a JSON object, or why not.
std::optional<nlohmann::json> Body(const std::string& body, std::string& error) {
  // With exceptions off, text that does not parse comes back as a discarded value. An empty body
  // is one of these, so a request with nothing to say still has to send {}.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  return json;
}

// A missing key and a value that is not a string look the same to the caller: {"state": true} is
// refused just as {} is.
std::optional<std::string> Text(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A command the board has taken is waited for this much longer: its answer
// is the verified board, and a "not done" for a command that was done would
// teach clients to retry into switching twice.
constexpr std::chrono::seconds kVerifyAfterTaken(10);

// Tenths are cut off, not rounded: 2000 ms gives "2 s", 1500 ms "1.5 s" and 1290 ms "1.2 s".
std::string Seconds(std::chrono::milliseconds time) {
  return std::to_string(time.count() / 1000) + (time.count() % 1000 == 0 ? "" : "." + std::to_string(time.count() % 1000 / 100)) + " s";
}

// Waits in two stages, because a late answer means different things before and after the board has
// taken the command. With `within` at 5 s, a command not taken by then is given up and answered at
// 5 s; one already taken gets 10 s more, so the client may wait 15 s in all.
HttpReply Await(Submitted submitted, std::chrono::milliseconds within) {
  std::future<Outcome>& answer = submitted.outcome;
  if (answer.wait_for(within) != std::future_status::ready) {
    // GiveUp settles the race with the board's side. Only when it returns true may the reply say
    // that nothing was carried out; on false the command is already taken, and the wait goes on.
    if (submitted.reply->claim.GiveUp()) {
      return Error(504, "not carried out: the board did not take the command within " + Seconds(within), "busy");
    }
    if (answer.wait_for(kVerifyAfterTaken) != std::future_status::ready) {
      return Error(504, "carried out, but not verified within " + Seconds(within + kVerifyAfterTaken), "no-answer");
    }
  }
  try {
    // The outcome can be fetched once only. A promise destroyed without a value makes this throw,
    // which is the case caught below.
    const Outcome got = answer.get();
    if (!got.view) return {got.status, "application/json", ErrorJson(got.error, got.cause ? CauseWord(*got.cause) : nullptr),
                           got.retryAfterSeconds};
    std::string body = BoardViewJson(*got.view);
    if (!got.switchedOffFirst.empty()) {
      // The text ends in "}" because it is dumped without indentation. That brace is taken off,
      // the new member added and the object closed again, which saves parsing the board's JSON a
      // second time.
      body.pop_back();  // the board's object, with what the rules did on the way
      body += ",\"switched_off_first\":" + Json(got.switchedOffFirst).dump() + "}";
    }
    return {got.status, "application/json", body, got.retryAfterSeconds};
  } catch (const std::future_error&) {
    // Dropped unanswered (the bridge is ending).
    return Error(503, "the command was dropped: the service is ending", "not-there");
  }
}

// A command to its board when the request's access allows it; 403 with the
// reason otherwise, and nothing of it is carried out.
HttpReply Carry(const HttpRequest& request, const std::string& board, const Command& command, WebHub& hub,
                std::chrono::milliseconds verifyWithin) {
  // An empty answer means allowed. This comes before Submit, so a forbidden command never gets to
  // the hub.
  if (const std::string why = request.access.Forbidden(board, command); !why.empty()) {
    Log(Level::Warning, board, "forbidden: " + why + (request.origin.who.empty() ? "" : " (" + request.origin.who + ")"));
    return Error(403, why, "forbidden");
  }
  // What the rules switch on the way (an interlock's partners) is checked
  // by the board's worker, against the states it holds when it plans.
  Command limited = command;
  // Without a value here the command goes on as it came. With one, the permitted relays and the
  // name they belong to travel with it, as the check above saw only the command itself and not
  // what the rules add to it.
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
  // Null and an empty array differ: null stands for no limit, [] for a login that may switch no
  // relay. Relay numbers start at 1 and the positions in access.relays at 0, so relay 1 is read
  // from position 0.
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
  // A relay the board does not have is a 404, as in a path that names one; any other fault in the
  // body is a 400.
  if (!command) return Error(unknownRelay ? 404 : 400, unknownRelay ? error + " on " + board.name : error);
  return Carry(request, board.name, *command, hub, verifyWithin);
}

// POST /api/boards/NAME/scenes/SCENE (any body), and
// POST /api/boards/NAME/groups/GROUP with {"state": "on"} or "off".
HttpReply SwitchNamed(const HttpRequest& request, const BoardView& board, bool scene, const std::string& name,
                      WebHub& hub, std::chrono::milliseconds verifyWithin) {
  // The scene's name says all there is to do, so the body is not even parsed.
  if (scene) {
    const relay::Scene* found = relay::NamedIn(board.scenes, name);
    if (found == nullptr) return Error(404, "no scene " + name + " on " + board.name);
    return Carry(request, board.name, SceneCommand(*found), hub, verifyWithin);
  }
  const relay::RelayGroup* group = relay::NamedIn(board.groups, name);
  // The name is looked up before the body is read, so an unknown group gets 404 even when the body
  // is bad as well.
  if (group == nullptr) return Error(404, "no group " + name + " on " + board.name);
  std::string error;
  const std::optional<nlohmann::json> body = Body(request.body, error);
  if (!body) return Error(400, error);
  const std::optional<std::string> state = Text(*body, "state");
  // An empty optional equals neither word, so a missing state is refused here too, and so is
  // "toggle".
  if (state != "on" && state != "off") return Error(400, "state: \"on\" or \"off\"");
  return Carry(request, board.name, GroupCommand(*group, state == "on"), hub, verifyWithin);
}

// POST /api/boards/NAME/relays/N {"state": "on"|"off"|"toggle"},
// POST /api/boards/NAME/relays/N/pulse {"duration": "500ms"} or {}, and
// POST /api/boards/NAME/all {"state": "on"|"off"}.
HttpReply SwitchOne(const HttpRequest& request, const BoardView& board, Target target, const std::string& relayWord,
                    WebHub& hub, std::chrono::milliseconds verifyWithin) {
  // For the whole board the relay word is empty and not looked at, and command.relay keeps its
  // default.
  const bool all = target == Target::All;
  Command command;
  if (!all) {
    const std::optional<int> relay = RelayOf(board, relayWord);
    if (!relay) return Error(404, "no relay " + relayWord + " on " + board.name);
    command.relay = *relay;
  }
  std::string error;
  const std::optional<nlohmann::json> body = Body(request.body, error);
  if (!body) return Error(400, error);
  if (target == Target::Pulse) {
    command.action = Command::Action::Pulse;
    // Without a duration the pulse is sent with no length set. A duration that is there has to be
    // a string that parses and is not zero: 500 without quotes and "0s" both get the 400.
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
      // "toggle" is taken for one relay only; for the whole board it falls through to the error,
      // whose text then leaves it out.
      command.action = Command::Action::Off;
    } else if (state == "toggle" && !all) {
      command.action = Command::Action::Toggle;
    } else {
      return Error(400, all ? "state: \"on\" or \"off\"" : "state: \"on\", \"off\" or \"toggle\"");
    }
    command.all = all;
  }
  return Carry(request, board.name, command, hub, verifyWithin);
}

}  // namespace

// Writes one board as the API shows it. names, pulses, scheduled and next are read at the same
// positions as `on`, so they must be at least as long. Members come out in the order they are
// added, since Json keeps insertion order.
std::string BoardViewJson(const BoardView& view) {
  Json relays = Json::array();
  for (std::size_t i = 0; i < view.on.size(); ++i) {
    // A relay without a name is called by its number: position 2 with an empty name becomes "Relay
    // 3". An unknown state is written as null, not as false.
    relays.push_back({{"relay", i + 1},
                      {"name", view.names[i].empty() ? "Relay " + std::to_string(i + 1) : view.names[i]},
                      {"on", view.on[i] ? Json(*view.on[i]) : Json(nullptr)},
                      {"pulse", view.pulses[i]}});
    // "next" has three forms: absent for a relay that is not scheduled, null for one that is but
    // has no switch coming, else an object with the time, the action and the entry.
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
  if (view.failsafe != FailsafeState::None) json["failsafe"] = FailsafeWord(view.failsafe);
  // Clients find "problem" and "cause" only on a board that is not available.
  if (!view.available) {
    json["problem"] = view.problem;
    json["cause"] = view.problemCause;
  }
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorJson(const std::string& text, const char* cause) {
  Json json{{"error", text}};
  if (cause != nullptr) json["cause"] = cause;
  // The text may repeat words from the request, such as a board's name from the path, and dump
  // throws by default on bytes that are not UTF-8. With `replace` it writes the replacement
  // character for them instead.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Which server this is, and its boards: what a client looking for the serve
// that holds a board needs, in one request.
std::string ServerJson(const std::vector<BoardView>& boards) {
  std::string json = Json{{"server", "relayctl serve"}, {"version", RELAYPANEL_VERSION}, {"pid", ::getpid()}}.dump();
  // The boards are JSON text already, so they are joined in by hand: the closing brace goes, the
  // array follows, and the last line closes the object. Without boards this gives "boards":[].
  json.pop_back();
  json += ",\"boards\":[";
  for (std::size_t i = 0; i < boards.size(); ++i) json += (i > 0 ? "," : "") + BoardViewJson(boards[i]);
  return json + "]}";
}

// Checks from the outside in: path (404), method (405), board (404), and only then what the target
// itself needs. Target functions can therefore count on a board that exists.
HttpReply Route(const HttpRequest& request, WebHub& hub, std::chrono::milliseconds verifyWithin) {
  const RouteMatch match = MatchRoute(request.method, request.path);
  if (match.row == nullptr) {
    if (match.allowed.empty()) return Error(404, "no such page");
    // The message names GET alone, while the Allow header, set next, lists HEAD too.
    HttpReply reply = Error(405, (match.allowed == "GET, HEAD" ? "GET" : match.allowed) + " only");
    reply.allow = match.allowed;
    return reply;
  }
  // The routes of one board have its name first.
  const std::vector<BoardView> boards = match.values.empty() ? std::vector<BoardView>() : hub.Boards();
  // Points into `boards`, which has to live until the reply is made. It stays null for a route
  // without {…}, so a new target that uses it needs a pattern whose first {…} is the board.
  const BoardView* board = nullptr;
  if (!match.values.empty()) {
    const std::string& name = match.values.front();
    const auto found = std::find_if(boards.begin(), boards.end(), [&](const BoardView& b) { return b.name == name; });
    if (found == boards.end()) return Error(404, "no board " + name);
    board = &*found;
  }
  const Target target = match.row->target;
  switch (target) {
    case Target::Page:
      return {200, "text/html; charset=utf-8", kWebPage};
    case Target::OpenApi:
      return {200, "application/json", kOpenApi};
    case Target::Server:
      return {200, "application/json", ServerJson(hub.Boards())};
    case Target::Access:
      return AccessReply(request.access);
    case Target::Events:
    case Target::History:
    case Target::Metrics:
      break;  // the server's own: they never come here
    case Target::Boards: {
      const std::vector<BoardView> all = hub.Boards();
      std::string body = "[";
      for (std::size_t i = 0; i < all.size(); ++i) body += (i > 0 ? "," : "") + BoardViewJson(all[i]);
      return {200, "application/json", body + "]"};
    }
    case Target::Board:
      return {200, "application/json", BoardViewJson(*board)};
    case Target::Heartbeat: {
      // A heartbeat is no Command and does not pass through Carry, so its access check is made
      // here.
      if (request.access.role == Role::Viewer) {
        Log(Level::Warning, board->name, "forbidden: a viewer sends no heartbeat (" + request.origin.who + ")");
        return Error(403, "a viewer sends no heartbeat", "forbidden");
      }
      hub.Heartbeat(board->name);
      // The failsafe word comes from the view fetched at the start of this request, before the
      // heartbeat was passed on.
      const Json json = {{"board", board->name},
                         {"failsafe", board->failsafe == FailsafeState::None ? Json(nullptr) : Json(FailsafeWord(board->failsafe))}};
      return {200, "application/json", json.dump()};
    }
    case Target::Scene:
    case Target::Group:
      // Both patterns have two {…}, so values[1], the scene or the group, is there.
      return SwitchNamed(request, *board, target == Target::Scene, match.values[1], hub, verifyWithin);
    case Target::Several:
      return SwitchSeveral(request, *board, hub, verifyWithin);
    case Target::All:
    case Target::Relay:
    case Target::Pulse:
      // The pattern for `all` has only the board in it: reading values[1] there would run past the
      // end, hence the empty word.
      return SwitchOne(request, *board, target, target == Target::All ? "" : match.values[1], hub, verifyWithin);
  }
  // Reached by the three targets that break out of the switch, which get the same 404 as an
  // unknown path.
  return Error(404, "no such page");
}

}  // namespace serve::web
