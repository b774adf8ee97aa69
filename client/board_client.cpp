/*
 * Turns typed board commands into HTTP requests and the replies into board states or errors. The
 * Api functions build method, path and body without sending anything; BoardClient::Send carries
 * them out over its kept client. Events opens a second client to the same address and passes on
 * the events of its own board.
 */
#include "board_client.h"

#include "relay_words.h"

#include <nlohmann/json.hpp>

namespace client {
namespace {

using Json = nlohmann::json;

// Escaping keeps a name with a space or slash within one path segment.
std::string BoardPath(const std::string& board) { return "/api/boards/" + PathEscaped(board); }

ApiRequest Post(const std::string& path, const Json& body) { return {"POST", path, body.dump()}; }

const char* Word(Switching switching) {
  switch (switching) {
    case Switching::On: return "on";
    case Switching::Off: return "off";
    case Switching::Toggle: break;
  }
  return "toggle";
}

}  // namespace

ApiRequest ApiStatus(const std::string& board) { return {"GET", BoardPath(board), ""}; }

ApiRequest ApiSwitch(const std::string& board, Switching switching, const std::vector<int>& relays) {
  // Relay 5 alone goes to /relays/5 as {"state":"on"}; relays 1 and 3 go to /relays as
  // {"on":[1,3]}. An empty list also takes the second form.
  if (relays.size() == 1) {
    return Post(BoardPath(board) + "/relays/" + std::to_string(relays.front()), {{"state", Word(switching)}});
  }
  return Post(BoardPath(board) + "/relays", {{Word(switching), relays}});
}

ApiRequest ApiSwitchAll(const std::string& board, bool on) {
  return Post(BoardPath(board) + "/all", {{"state", on ? "on" : "off"}});
}

ApiRequest ApiSet(const std::string& board, const relay::RelayStates& states) {
  return Post(BoardPath(board) + "/relays", {{"state", relay::HexStatesText(states)}});
}

ApiRequest ApiScene(const std::string& board, const std::string& scene) {
  return Post(BoardPath(board) + "/scenes/" + PathEscaped(scene), Json::object());
}

ApiRequest ApiGroup(const std::string& board, const std::string& group, bool on) {
  return Post(BoardPath(board) + "/groups/" + PathEscaped(group), {{"state", on ? "on" : "off"}});
}

ApiRequest ApiPulse(const std::string& board, int relay, std::optional<relay::Duration> length) {
  // Starts as an object because a default Json would be sent as null. Without a length the body
  // stays {}.
  Json body = Json::object();
  if (length) body["duration"] = std::to_string(length->count()) + "ms";
  return Post(BoardPath(board) + "/relays/" + std::to_string(relay) + "/pulse", body);
}

BoardClient::BoardClient(ServerAddress address, std::string board)
    : client_(std::move(address)), board_(std::move(board)) {}

Answer BoardClient::Send(const ApiRequest& request, std::chrono::milliseconds within) {
  Answer answer;
  answer.response = request.method == "GET" ? client_.Get(request.path, within)
                                            : client_.Post(request.path, request.body, within);
  // A 200 whose body doesn't parse leaves the board empty, so done() is false. With no answer at
  // all, neither branch runs and the reason is in response.error.
  if (answer.response.status == 200) {
    answer.board = ParseBoard(answer.response.body);
  } else if (answer.response.reached()) {
    answer.error = ParseError(answer.response.body);
  }
  return answer;
}

bool BoardClient::Events(const std::function<bool(const ServedBoard&)>& onBoard,
                         const std::function<bool()>& keepGoing, Response& failure) {
  // A stream of its own: the commands' connection stays free meanwhile.
  ServeClient events(client_.Address());
  return events.Events(
      [&](const std::string& event) {
        const std::optional<ServedBoard> board = ParseBoard(event);
        // True keeps the stream going, so unreadable events and other boards' events are skipped;
        // onBoard alone can end it from here.
        return !board || board->name != board_ || onBoard(*board);
      },
      keepGoing, failure);
}

}  // namespace client
