/*
 * Finds a running serve that holds the wanted board and carries out relayctl's commands by
 * requests to it. FindServedBoard settles the server's address and login, searches, picks the
 * board and hands back a ServedAccess for it. There each command sends one request, and its answer
 * becomes an Outcome: the board's states, or a cause and a message. A pulse takes longer: it is
 * asked for from inside the event stream, which is then followed until the relay is seen off, the
 * board is lost or an ending signal comes.
 */
#include "through_serve.h"

#include "board_choice.h"
#include "board_client.h"
#include "ending.h"
#include "ending_signals.h"
#include "files.h"
#include "find_server.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace relayctl {
namespace {

using namespace std::chrono_literals;
using client::Answer;
using client::ServedBoard;
// Limits both the search for a server and a status request; commands that switch use
// client::kCommandWithin.
constexpr auto kLookWithin = 5s;

// An ending signal waiting, taken: its number, or 0.
int TakeEnding() {
  // The zero timeout makes this a poll that returns at once. The signals must already be blocked,
  // or they would be delivered in the usual way instead of waiting here. A signal taken is no
  // longer pending, so it is reported once.
  const sigset_t ending = relay::EndingSignals();
  const timespec now{0, 0};
  const int signal = ::sigtimedwait(&ending, nullptr, &now);
  return signal > 0 ? signal : 0;
}

// One board at one server. The command line is held by reference and must outlive this object.
class ServedAccess : public BoardAccess {
 public:
  ServedAccess(const CommandLine& options, bool configured, const client::ServerAddress& address, ServedBoard board)
      : options_(options), configured_(configured), client_(address, board.name), board_(std::move(board)) {}

  Outcome Status() override {
    const Answer answer = client_.Send(client::ApiStatus(board_.name), kLookWithin);
    if (!answer.done()) return Failure(answer);
    // The server answered but has no use of its board at present, so the cause is the board's or
    // its port's, not the server's.
    if (!answer.board->available) {
      return Failed(answer.board->cause == "no-answer" ? Cause::NoAnswer : Cause::Port, answer.board->problem);
    }
    return Shown(*answer.board);
  }

  Outcome Switch(const relay::RelaySelection& relays, bool on) override {
    // With all set, the relay list is not looked at; one command covers the whole board.
    if (relays.all) return Switched(client_.Send(client::ApiSwitchAll(board_.name, on), client::kCommandWithin));
    return Switched(client_.Send(
        client::ApiSwitch(board_.name, on ? client::Switching::On : client::Switching::Off, relays.relays),
        client::kCommandWithin));
  }

  Outcome Toggle(const relay::RelaySelection& relays) override {
    std::vector<int> each = relays.relays;
    // Toggling all is sent as a list of every relay number, 1 to kRelayCount, in place of whatever
    // the selection lists.
    if (relays.all) {
      each.clear();
      for (int relay = 1; relay <= relay::kRelayCount; ++relay) each.push_back(relay);
    }
    return Switched(client_.Send(client::ApiSwitch(board_.name, client::Switching::Toggle, each), client::kCommandWithin));
  }

  Outcome Set(const relay::RelayStates& state) override {
    return Switched(client_.Send(client::ApiSet(board_.name, state), client::kCommandWithin));
  }

  Outcome Scene(const std::string& name) override {
    return Switched(client_.Send(client::ApiScene(board_.name, name), client::kCommandWithin));
  }

  Outcome Pulse(const PulseAsked& pulse, int& endedBy) override;

 private:
  const std::string& Server() const { return client_.Address().Shown(); }

  Outcome Shown(const ServedBoard& board) const {
    OutputBoard output{board.port, board.device, std::nullopt};
    // Names are put out if the board is configured here or the service names at least one relay;
    // otherwise output.names stays unset.
    const bool named = std::any_of(board.names.begin(), board.names.end(), [](const auto& n) { return !n.empty(); });
    if (configured_ || named) output.names = board.names;
    const std::optional<relay::RelayStates> states = board.States();
    if (!states) return Failed(Cause::NotUnderstood, board_.name + ": the service's answer is not a board's states");
    return {Cause::Done, "", states, output, false, SwitchedOffFirstNote(board.switchedOffFirst, *states, board.interlocks)};
  }

  Outcome NotReached(const client::Response& failure) const {
    return Failed(Cause::Server, "relayctl serve at " + Server() + ": " + client::ReachFailure(client_.Address(), failure));
  }

  // An answer that is not the board's states: why, as its cause.
  Outcome Failure(const Answer& answer) const {
    // The order matters: a status means something only once the server was reached, and a 200 that
    // still counts as not done had a body that could not be used. A refusal is told by its cause,
    // before the status is looked at.
    if (!answer.response.reached()) return NotReached(answer.response);
    if (answer.response.status == 200) return Failed(Cause::NotUnderstood, board_.name + ": the service's answer is not a board's states");
    const client::ServedError& error = answer.error;
    if (error.cause == "refused") return Failed(Cause::Refused, error.error);
    const long status = answer.response.status;
    // A 404 becomes NotKnown whatever its cause; a 503 with "busy" becomes Port; a 500 with some
    // other cause becomes NoAnswer.
    const Cause cause = status == 400 || status == 404                                        ? Cause::NotKnown
                        : error.cause == "not-there" || error.cause == "busy" || status == 401 ? Cause::Port
                                                                                               : Cause::NoAnswer;
    return Failed(cause, board_.name + ": " + error.error);
  }

  // A command's answer: the verified board, printed.
  Outcome Switched(const Answer& answer) const {
    // A failed request is reported even when verification is turned off; that option only replaces
    // the states of a successful one.
    if (!answer.done()) return Failure(answer);
    if (!options_.verify) return NotVerified();
    return Shown(*answer.board);
  }

  const CommandLine& options_;
  bool configured_;
  // Must stay declared before board_: members are initialised in this order, and the constructor
  // reads board.name for the client before it moves board away.
  client::BoardClient client_;
  ServedBoard board_;
};

Outcome ServedAccess::Pulse(const PulseAsked& pulse, int& endedBy) {
  const auto started = std::chrono::steady_clock::now();
  // Relays count from 1, so relay 1 is at index 0; a relay of 0 would wrap to a huge index.
  const std::size_t i = static_cast<std::size_t>(pulse.relay - 1);
  // A length not given on the command line is not sent, which leaves it to the service.
  const std::optional<relay::Duration> length = pulse.given ? std::optional(pulse.length) : std::nullopt;
  // The event stream is followed from before the pulse is asked for, so
  // that its on and then its off come in order: a view from before the
  // pulse is never taken for its end. The pulse's own answer shows the
  // relay on (it may have been on before, with no event of its switching).
  std::optional<Answer> on;
  bool sawOn = false;
  std::optional<ServedBoard> last;
  client::Response failure;
  const bool watched = client_.Events(
      [&](const ServedBoard& board) {
        // The first view only shows that the stream is running; the pulse is sent then, and that
        // view is not judged. A failed request stops the stream and is kept in `on` for the checks
        // below.
        if (!on) {
          on = client_.Send(client::ApiPulse(board_.name, pulse.relay, length), client::kCommandWithin);
          if (!on->done()) return false;
          sawOn = on->board->on[i] == true;
          return true;
        }
        if (board.available && board.on[i] == true) sawOn = true;
        // An off counts as the end only after the relay was seen on, in the pulse's answer or in a
        // later view. A board that becomes unavailable ends the wait too, as its off could no
        // longer be seen.
        if (!board.available || (sawOn && board.on[i] == false)) {
          last = board;
          return false;
        }
        return true;
      },
      [&] { return (endedBy = TakeEnding()) == 0; }, failure);
  if (on && !on->done()) return Failure(*on);
  if (!on) {
    if (endedBy != 0) return {};  // asked to end before anything was sent
    return NotReached(failure);
  }
  const std::string relay = std::to_string(pulse.relay);
  if (endedBy != 0) {
    const auto lasted =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Reported before the off is sent, so the user reads why the pulse ended before the result of
    // switching off. The time runs from the start of this method and includes opening the stream.
    Report(options_, Failed(Cause::Done, EndingName(endedBy) + ": the pulse of relay " + relay + " cut short after " +
                                             std::to_string(lasted.count()) + " ms"));
    return Switched(client_.Send(client::ApiSwitch(board_.name, client::Switching::Off, {pulse.relay}),
                                 client::kCommandWithin));
  }
  if (!watched) {
    return Failed(Cause::Server, "relayctl serve at " + Server() + ": " +
                                     client::ReachFailure(client_.Address(), failure) + " during the pulse of relay " +
                                     relay + ": it goes off in the service");
  }
  // Reading `last` relies on Events returning true only when the callback above stopped it; the
  // cases where it stopped without storing a view have returned by now.
  if (!last->available) {
    return Failed(Cause::Port, last->problem + " during the pulse of relay " + relay + ": it may still be on");
  }
  if (!options_.verify) return NotVerified();
  return Shown(*last);
}

// The option wins over the environment; an empty text from either means that no server was given.
std::string Given(const CommandLine& options) {
  if (!options.server.empty()) return options.server;
  const char* fromEnvironment = std::getenv("RELAYPANEL_SERVER");
  return fromEnvironment != nullptr ? fromEnvironment : "";
}

}  // namespace

ServedSearch FindServedBoard(const CommandLine& options, const ServedWanted& asked) {
  // Nothing found and nothing wrong: the caller then opens the port itself.
  if (options.direct) return std::monostate{};
  std::optional<client::ServerAddress> given;
  if (const std::string server = Given(options); !server.empty()) {
    given = client::AddressFrom(server);
    given->user = options.user.empty() ? "relaypanel" : options.user;
    given->cafile = options.cafile;
    if (!options.passwordFile.empty()) {
      const std::optional<std::string> password = serve::FileText(options.passwordFile, true);
      // An unreadable or empty password file ends here, before any server is contacted.
      if (!password || password->empty()) {
        return Failed(Cause::Configuration, "cannot read a password from " + options.passwordFile);
      }
      given->password = *password;
    }
  }
  // The same board: on a serve found here, only the very device this
  // user's port leads to; on a server the user chose, as it names them.
  const client::ServerChoice choice = !given                 ? client::ServerChoice::Found
                                      : given->socket.empty() ? client::ServerChoice::GivenRemote
                                                              : client::ServerChoice::GivenLocal;
  // The search and the lookup below use this same matcher, so both agree on which board is meant.
  const auto wanted = client::Matcher(client::WantedFor(asked.port, asked.boardName, asked.port.empty()), choice);
  client::ServerSearch search = client::FindServer(given, wanted, kLookWithin);
  if (!search.found) {
    // Without a failure text no serve holds the board, and the port may be opened directly. With
    // one, a serve may hold it, so the command fails instead of going round it.
    if (search.failure.empty()) return std::monostate{};
    return Failed(Cause::Server, "relayctl serve at " + search.failedAt + ": " + search.failure);
  }
  const client::ServerAddress& address = search.found->client->Address();
  const auto board = std::find_if(search.found->boards.begin(), search.found->boards.end(), wanted);
  // A server can be found and still lack the board; the message then lists what it does serve.
  if (board == search.found->boards.end()) {
    std::string names;
    for (const ServedBoard& b : search.found->boards) names += (names.empty() ? "" : ", ") + b.name + " (" + b.port + ")";
    return Failed(Cause::Server, "relayctl serve at " + address.Shown() + " has no board " +
                                     (asked.boardName.empty() ? asked.port : asked.boardName) + " (it serves " +
                                     (names.empty() ? "none" : names) + ")");
  }
  if (options.verbose) {
    std::fprintf(stderr, "relayctl: through relayctl serve (process %ld) at %s: its board %s (%s, %s)\n",
                 search.found->info.pid, address.Shown().c_str(), board->name.c_str(), board->port.c_str(),
                 board->device.c_str());
  }
  // The iterator points into `search`, which ends with this function, so the board is passed on as
  // a copy.
  return std::make_unique<ServedAccess>(options, asked.configured, address, *board);
}

}  // namespace relayctl
