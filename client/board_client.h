// One board of a relayctl serve, as a typed client: each command of the API
// as a call, so that no caller builds a path or a JSON body. The requests
// are made by the Api* functions (pure: tested against the service's route
// table), sent by BoardClient, and answered with the board's states or the
// service's reason.
#pragma once

#include "board_protocol.h"
#include "board_rules.h"
#include "serve_client.h"
#include "served_board.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace client {

struct ApiRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // "/api/boards/bench/relays/5"
  std::string body;    // JSON for a POST
};

enum class Switching { On, Off, Toggle };

// GET /api/boards/BOARD
ApiRequest ApiStatus(const std::string& board);
// One relay: POST .../relays/N {"state": ...}; several: POST .../relays
// {"on": [...]} (the service plans them together).
ApiRequest ApiSwitch(const std::string& board, Switching switching, const std::vector<int>& relays);
// POST .../all {"state": "on"|"off"}: the board's all-on or all-off command.
ApiRequest ApiSwitchAll(const std::string& board, bool on);
// POST .../relays {"state": "8101"}: exactly these states.
ApiRequest ApiSet(const std::string& board, const relay::RelayStates& states);
ApiRequest ApiScene(const std::string& board, const std::string& scene);
ApiRequest ApiGroup(const std::string& board, const std::string& group, bool on);
// POST .../relays/N/pulse, with its length or the service's configured one.
ApiRequest ApiPulse(const std::string& board, int relay, std::optional<relay::Duration> length);

struct Answer {
  Response response;
  std::optional<ServedBoard> board;  // the states a 200 answer carries
  ServedError error;                 // why not, when not 200
  bool done() const { return response.status == 200 && board.has_value(); }
};

class BoardClient {
 public:
  BoardClient(ServerAddress address, std::string board);
  const std::string& Board() const { return board_; }
  const ServerAddress& Address() const { return client_.Address(); }

  // Each waits at most `within` for its answer.
  Answer Send(const ApiRequest& request, std::chrono::milliseconds within);

  // The board's state events (GET /api/events, this board's only), as
  // ServeClient::Events takes them.
  bool Events(const std::function<bool(const ServedBoard&)>& onBoard, const std::function<bool()>& keepGoing,
              Response& failure);

 private:
  ServeClient client_;
  std::string board_;
};

// The service takes a command within 2 s and verifies it within 10 s more.
inline constexpr std::chrono::milliseconds kCommandWithin{15000};

}  // namespace client
