#include "through_serve.h"

#include "board_choice.h"
#include "board_output.h"
#include "ending.h"
#include "ending_signals.h"
#include "files.h"
#include "find_server.h"
#include "relay_arguments.h"
#include "relay_words.h"
#include "serve_socket_path.h"

#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace relayctl {
namespace {

using namespace std::chrono_literals;
using client::ServedBoard;
using Json = nlohmann::json;

constexpr int kDone = 0;
constexpr int kBoard = 1;
constexpr int kUsage = 2;
constexpr int kPort = 3;
// A command's answer comes within the service's own 2 s to take it and 10 s
// more to verify it.
constexpr auto kCommandWithin = 15s;
constexpr auto kLookWithin = 5s;

// An ending signal waiting, taken: its number, or 0.
int TakeEnding() {
  const sigset_t ending = relay::EndingSignals();
  const timespec now{0, 0};
  const int signal = ::sigtimedwait(&ending, nullptr, &now);
  return signal > 0 ? signal : 0;
}

class Served {
 public:
  Served(const ServedRequest& request, client::FoundServer found, ServedBoard board)
      : request_(request), options_(*request.options), found_(std::move(found)), board_(std::move(board)) {}

  int Run(int& endedBy) {
    if (options_.verbose) {
      std::fprintf(stderr, "relayctl: through relayctl serve (process %ld) at %s: its board %s (%s, %s)\n",
                   found_.info.pid, found_.client->Address().Shown().c_str(), board_.name.c_str(),
                   board_.port.c_str(), board_.device.c_str());
    }
    const std::string& command = options_.command;
    if (command == "status") return Status();
    if (command == "pulse") return Pulse(endedBy);
    std::string error;
    Json body;
    std::string path = "/relays";
    if (command == "set") {
      body = {{"state", relay::HexStatesText(*relay::ParseState(options_.arguments.front()))}};
    } else if (command == "scene") {
      path = "/scenes/" + client::PathEscaped(options_.arguments.front());
      body = Json::object();
    } else {
      const auto selection = relay::ParseRelays(options_.arguments, error);
      if (!selection) return Usage(error);
      if (selection->all && command != "toggle") {
        path = "/all";
        body = {{"state", command}};
      } else {
        Json relays = Json::array();
        if (selection->all) {
          for (int relay = 1; relay <= relay::kRelayCount; ++relay) relays.push_back(relay);
        } else {
          for (const int relay : selection->relays) relays.push_back(relay);
        }
        body = {{command, relays}};
      }
    }
    return Switched(Post(path, body));
  }

 private:
  std::string BoardPath() const { return "/api/boards/" + board_.name; }

  client::Response Post(const std::string& path, const Json& body) {
    return found_.client->Post(BoardPath() + path, body.dump(), kCommandWithin);
  }

  static int Usage(const std::string& what) {
    std::fprintf(stderr, "relayctl: %s (see relayctl --help)\n", what.c_str());
    return kUsage;
  }

  OutputBoard Output(const ServedBoard& board) const {
    OutputBoard output{board.port, board.device, std::nullopt};
    const bool named = std::any_of(board.names.begin(), board.names.end(), [](const auto& n) { return !n.empty(); });
    if (request_.settings != nullptr || named) output.names = board.names;
    return output;
  }

  // A reply that is not the board: said, and its exit status.
  int Failed(const client::Response& response) const {
    if (!response.reached()) {
      std::fprintf(stderr, "relayctl: relayctl serve at %s: %s\n", found_.client->Address().Shown().c_str(),
                   client::ReachFailure(found_.client->Address(), response).c_str());
      return kPort;
    }
    const client::ServedError error = client::ParseError(response.body);
    if (error.cause == "refused") {
      std::fprintf(stderr, "relayctl: %s; nothing sent\n", error.error.c_str());
      return kUsage;
    }
    std::fprintf(stderr, "relayctl: %s: %s\n", board_.name.c_str(), error.error.c_str());
    if (response.status == 400 || response.status == 404) return kUsage;
    if (error.cause == "not-there" || error.cause == "busy" || response.status == 401) return kPort;
    return kBoard;
  }

  // The verified board of a command's answer, printed.
  int Switched(const client::Response& response) {
    if (response.status != 200) return Failed(response);
    if (!options_.verify) {
      if (!options_.quiet) std::fprintf(stderr, "relayctl: not verified (--no-verify)\n");
      return kDone;
    }
    return Print(response.body);
  }

  int Print(const std::string& json) {
    const std::optional<ServedBoard> board = client::ParseBoard(json);
    const std::optional<relay::RelayStates> states = board ? board->States() : std::nullopt;
    if (!states) {
      std::fprintf(stderr, "relayctl: %s: the service's answer is not a board's states\n", board_.name.c_str());
      return kBoard;
    }
    PrintStates(options_, Output(*board), *states);
    return kDone;
  }

  int Status() {
    const client::Response response = found_.client->Get(BoardPath(), kLookWithin);
    if (response.status != 200) return Failed(response);
    const std::optional<ServedBoard> board = client::ParseBoard(response.body);
    if (board && !board->available) {
      std::fprintf(stderr, "relayctl: %s\n", board->problem.c_str());
      return board->cause == "no-answer" ? kBoard : kPort;
    }
    return Print(response.body);
  }

  int Pulse(int& endedBy) {
    Json body = Json::object();
    if (request_.pulseLength) body["duration"] = std::to_string(request_.pulseLength->count()) + "ms";
    const auto started = std::chrono::steady_clock::now();
    // The event stream is followed from before the pulse is asked for, so
    // that its on and then its off come in order: a view from before the
    // pulse is never taken for its end.
    const std::size_t i = static_cast<std::size_t>(request_.pulseRelay - 1);
    std::optional<client::Response> on;
    bool sawOn = false;
    std::string last;
    client::Response failure;
    client::ServeClient events(found_.client->Address());
    const bool watched = events.Events(
        [&](const std::string& event) {
          const std::optional<ServedBoard> board = client::ParseBoard(event);
          if (!board || board->name != board_.name) return true;
          if (!on) {
            on = Post("/relays/" + std::to_string(request_.pulseRelay) + "/pulse", body);
            return on->status == 200;
          }
          if (board->available && board->on[i] == true) sawOn = true;
          if (!board->available || (sawOn && board->on[i] == false)) {
            last = event;
            return false;
          }
          return true;
        },
        [&] { return (endedBy = TakeEnding()) == 0; }, failure);
    if (on && on->status != 200) return Failed(*on);
    if (!on) {
      if (endedBy != 0) return kDone;  // asked to end before anything was sent
      std::fprintf(stderr, "relayctl: relayctl serve at %s: %s\n", found_.client->Address().Shown().c_str(),
                   client::ReachFailure(found_.client->Address(), failure).c_str());
      return kPort;
    }
    const std::string relay = std::to_string(request_.pulseRelay);
    if (endedBy != 0) {
      const auto lasted =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::fprintf(stderr, "relayctl: %s: the pulse of relay %s cut short after %lld ms\n",
                   EndingName(endedBy).c_str(), relay.c_str(), static_cast<long long>(lasted.count()));
      return Switched(Post("/relays/" + relay, {{"state", "off"}}));
    }
    if (!watched) {
      std::fprintf(stderr, "relayctl: relayctl serve at %s: %s during the pulse of relay %s: it goes off in the "
                   "service\n", found_.client->Address().Shown().c_str(),
                   client::ReachFailure(found_.client->Address(), failure).c_str(), relay.c_str());
      return kPort;
    }
    const std::optional<ServedBoard> board = client::ParseBoard(last);
    if (!board->available) {
      std::fprintf(stderr, "relayctl: %s during the pulse of relay %s: it may still be on\n", board->problem.c_str(),
                   relay.c_str());
      return kPort;
    }
    if (!options_.verify) {
      if (!options_.quiet) std::fprintf(stderr, "relayctl: not verified (--no-verify)\n");
      return kDone;
    }
    return Print(last);
  }

  const ServedRequest& request_;
  const CommandLine& options_;
  client::FoundServer found_;
  ServedBoard board_;
};

std::string Given(const CommandLine& options) {
  if (!options.server.empty()) return options.server;
  const char* fromEnvironment = std::getenv("RELAYPANEL_SERVER");
  return fromEnvironment != nullptr ? fromEnvironment : "";
}

}  // namespace

std::optional<int> RunThroughServe(const ServedRequest& request, int& endedBy) {
  const CommandLine& options = *request.options;
  if (options.direct) return std::nullopt;
  std::optional<client::ServerAddress> given;
  if (const std::string server = Given(options); !server.empty()) {
    given = client::AddressFrom(server);
    given->user = options.user.empty() ? "relaypanel" : options.user;
    given->cafile = options.cafile;
    if (!options.passwordFile.empty()) {
      const std::optional<std::string> password = serve::FileText(options.passwordFile, true);
      if (!password || password->empty()) {
        std::fprintf(stderr, "relayctl: cannot read a password from %s\n", options.passwordFile.c_str());
        return kUsage;
      }
      given->password = *password;
    }
  }
  // The same board: on a serve found here, only the very device this
  // user's port leads to; on a server the user chose, as it names them.
  const client::ServerChoice choice = !given                 ? client::ServerChoice::Found
                                      : given->socket.empty() ? client::ServerChoice::GivenRemote
                                                              : client::ServerChoice::GivenLocal;
  const auto wanted =
      client::Matcher(client::WantedFor(request.port, request.boardName, request.port.empty()), choice);
  client::ServerSearch search = client::FindServer(given, wanted, kLookWithin);
  if (!search.found) {
    if (search.failure.empty()) return std::nullopt;
    std::fprintf(stderr, "relayctl: relayctl serve at %s: %s\n", search.failedAt.c_str(), search.failure.c_str());
    return kPort;
  }
  const auto board = std::find_if(search.found->boards.begin(), search.found->boards.end(), wanted);
  if (board == search.found->boards.end()) {
    std::string names;
    for (const ServedBoard& b : search.found->boards) names += (names.empty() ? "" : ", ") + b.name + " (" + b.port + ")";
    std::fprintf(stderr, "relayctl: relayctl serve at %s has no board %s (it serves %s)\n",
                 search.found->client->Address().Shown().c_str(),
                 (request.boardName.empty() ? request.port : request.boardName).c_str(),
                 names.empty() ? "none" : names.c_str());
    return kPort;
  }
  const ServedBoard chosen = *board;
  return Served(request, std::move(*search.found), chosen).Run(endedBy);
}

std::vector<std::pair<relay::DeviceIdentity, ServedPort>> LocalServedDevices() {
  std::vector<std::pair<relay::DeviceIdentity, ServedPort>> served;
  for (const std::string& path : relay::ServeSocketCandidates()) {
    client::ServerAddress address;
    address.socket = path;
    client::ServerSearch search = client::FindServer(address, [](const ServedBoard&) { return true; }, kLookWithin);
    if (!search.found) continue;
    for (const ServedBoard& board : search.found->boards) {
      if (!board.identity) continue;  // no device there: no port here is it
      served.push_back(
          {*board.identity, {board.name, path, search.found->info.pid, board.available, board.States()}});
    }
  }
  return served;
}

}  // namespace relayctl
