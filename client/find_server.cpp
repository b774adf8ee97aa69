/*
 * Locates a running server by asking for /api and reading the boards it lists. FindServer asks the
 * given address alone, or tries the local socket candidates in order until one serves a wanted
 * board. LocalServedBoards instead gathers boards from all the candidates that answer. A found
 * server comes with the client that asked it, ready for further requests.
 */
#include "find_server.h"

#include "serve_socket_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace client {
namespace {

// The server at `address` and its boards (one request), or why not.
std::optional<FoundServer> Ask(const ServerAddress& address, std::chrono::milliseconds within, std::string& failure,
                               int& osError) {
  auto client = std::make_unique<ServeClient>(address);
  const Response about = client->Get("/api", within);
  // Set before any return, so the caller can tell a denied socket from one nobody listens on.
  osError = about.osError;
  if (!about.reached()) {
    failure = ReachFailure(address, about);
    return std::nullopt;
  }
  std::optional<ServerInfo> info = about.status == 200 ? ParseServerInfo(about.body) : std::nullopt;
  if (!info) {
    failure = about.status != 401 ? "no relayctl serve answers there (HTTP " + std::to_string(about.status) + ")"
              : address.password.empty() ? "the server asks for a login (--user and --password-file)"
                                         : "the server refused the login (wrong user or password)";
    return std::nullopt;
  }
  // The list is moved out of info, leaving FoundServer::boards as the one place that holds it.
  std::vector<ServedBoard> boards = std::move(info->boards);
  info->boards.clear();
  return FoundServer{std::move(client), std::move(*info), std::move(boards)};
}

}  // namespace

ServerSearch FindServer(const std::optional<ServerAddress>& given,
                        const std::function<bool(const ServedBoard&)>& wanted, std::chrono::milliseconds within) {
  ServerSearch search;
  int osError = 0;
  // `wanted` isn't consulted here: the caller gets the server and must look through its boards
  // itself.
  if (given) {
    search.found = Ask(*given, within, search.failure, osError);
    if (!search.found) search.failedAt = given->Shown();
    return search;
  }
  for (const std::string& path : relay::ServeSocketCandidates()) {
    struct stat there {};
    // A missing path or one that isn't a socket is passed over without counting as a failure.
    if (::stat(path.c_str(), &there) != 0 || !S_ISSOCK(there.st_mode)) continue;
    ServerAddress address;
    address.socket = path;
    std::string failure;
    std::optional<FoundServer> found = Ask(address, within, failure, osError);
    if (!found) {
      // A serve that is there but closed to this user may well hold the
      // board: said, unless another serve has it.
      if (osError == EACCES && search.failure.empty()) {
        search.failure = failure;
        search.failedAt = path;
      }
      continue;
    }
    if (std::any_of(found->boards.begin(), found->boards.end(), wanted)) {
      search.found = std::move(found);
      // An earlier denied socket no longer matters once the board is found.
      search.failure.clear();
      search.failedAt.clear();
      return search;
    }
  }
  return search;
}

std::vector<LocalServed> LocalServedBoards(std::chrono::milliseconds within) {
  std::vector<LocalServed> served;
  for (const std::string& path : relay::ServeSocketCandidates()) {
    ServerAddress address;
    address.socket = path;
    // Passing the path as the given address asks this one server, so the search doesn't stop at
    // the first that answers.
    ServerSearch search = FindServer(address, [](const ServedBoard&) { return true; }, within);
    if (!search.found) continue;
    for (const ServedBoard& board : search.found->boards) {
      if (board.identity) served.push_back({*board.identity, board, path, search.found->info.pid});
    }
  }
  return served;
}

}  // namespace client
