// Finding the relayctl serve that holds a board: the one given (--server,
// $RELAYPANEL_SERVER), else the local sockets where a serve of this user or
// of the system listens.
#pragma once

#include "serve_client.h"
#include "served_board.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace client {

struct FoundServer {
  std::unique_ptr<ServeClient> client;
  ServerInfo info;
  std::vector<ServedBoard> boards;  // all it serves
};

struct ServerSearch {
  // The first server that serves a board `wanted` takes (with `given`, that
  // server whatever it serves).
  std::optional<FoundServer> found;
  // Why a server that may hold the board could not be asked: a `given` one
  // not reached or not a serve, or a local socket closed to this user
  // (ReachFailure's words). "" when none was in the way.
  std::string failure;
  std::string failedAt;  // the socket or URL of that failure
};

// With `given`: that server, asked for its boards. Without: each of
// relay::ServeSocketCandidates() that exists; a socket nobody answers on (a
// serve that was killed) is passed over, as is a serve without a board
// `wanted` takes. Every request waits at most `within`.
ServerSearch FindServer(const std::optional<ServerAddress>& given,
                        const std::function<bool(const ServedBoard&)>& wanted, std::chrono::milliseconds within);

// A board a serve on this machine holds, found by the device it holds.
struct LocalServed {
  relay::DeviceIdentity device;
  ServedBoard board;
  std::string socket;  // the serve's
  long pid = 0;
};
// The boards of the serves whose sockets this user reaches
// (relay::ServeSocketCandidates), each request waiting at most `within`;
// boards whose device is not there are left out.
std::vector<LocalServed> LocalServedBoards(std::chrono::milliseconds within);

}  // namespace client
