/*
 * Follows and switches one board through a relayctl serve, with two worker threads per ServedLink.
 * FollowEvents stays in the event stream and posts each state to the window's thread;
 * CarryOutCommands takes presses from commands_ one at a time and reports those that fail. Switch
 * and Scene just fill that queue, guarded by mutex_, so a press that succeeds shows up as an
 * event, not as a return value. The static functions find serves and list their boards without
 * needing a link. The destructor sets ending_ and joins both threads.
 */
#include "served_link.h"

#include "board_choice.h"
#include "board_client.h"
#include "device_identity.h"
#include "port_names.h"

#include <QMetaObject>
#include <QPointer>


namespace {
using namespace std::chrono_literals;
constexpr auto kFindWithin = 500ms;

}  // namespace

std::unique_ptr<ServedLink> ServedLink::Find(const std::string& port, Callbacks callbacks, QObject* parent) {
  // Only the very device this user's port leads to: the same COM name on
  // the service's side may well be another board.
  const auto wanted = client::Matcher(client::WantedFor(port, "", false), client::ServerChoice::Found);
  client::ServerSearch search = client::FindServer(std::nullopt, wanted, kFindWithin);
  if (!search.found) return nullptr;
  // Picks the board with the same predicate the search was given; the dereference relies on a
  // found server having at least one match.
  const auto board = std::find_if(search.found->boards.begin(), search.found->boards.end(), wanted);
  const client::ServedBoard chosen = *board;
  return std::unique_ptr<ServedLink>(new ServedLink(search.found->client->Address(), search.found->info.pid, chosen,
                                                    std::move(callbacks), parent));
}

std::vector<int> ServedLink::ServedPortsHere() {
  const std::vector<client::LocalServed> served = client::LocalServedBoards(kFindWithin);
  if (served.empty()) return {};
  const relay::PortMap ports = relay::PortMap::ReadCurrent();
  std::vector<int> found;
  for (const int port : ports.Present()) {
    const std::optional<relay::DeviceIdentity> device =
        relay::IdentityOfDevice(relay::ResolvedPath(ports.DevicePath(port).value_or("")));
    // Matched by device identity, not by port name; a port whose device cannot be identified is
    // left out.
    if (device && std::any_of(served.begin(), served.end(), [&](const auto& s) { return s.device == *device; })) {
      found.push_back(port);
    }
  }
  return found;
}

std::unique_ptr<ServedLink> ServedLink::Remote(const client::ServerAddress& address, const std::string& name,
                                               Callbacks callbacks, QObject* parent) {
  client::ServedBoard board;
  board.name = name;
  return std::unique_ptr<ServedLink>(new ServedLink(address, 0, board, std::move(callbacks), parent));
}

void ServedLink::ListBoards(const client::ServerAddress& address, QObject* context,
                            std::function<void(const std::vector<client::ServedBoard>&, const std::string&)> done) {
  QPointer<QObject> target(context);
  // Detached: a server that does not answer holds nothing up, not even the
  // panel's end (its requests give up after 5 s).
  std::thread([address, target, done = std::move(done)] {
    client::ServerSearch search = client::FindServer(address, [](const client::ServedBoard&) { return true; }, 5s);
    std::vector<client::ServedBoard> boards = search.found ? search.found->boards : std::vector<client::ServedBoard>{};
    const std::string error = search.found ? std::string() : search.failure;
    if (target) QMetaObject::invokeMethod(target, [boards, error, done] { done(boards, error); }, Qt::QueuedConnection);
  }).detach();
}

namespace {
std::optional<client::ServerAddress>& TheRemoteServer() {
  static std::optional<client::ServerAddress> server;
  return server;
}
}  // namespace

void SetRemoteServer(const std::string& url) { TheRemoteServer() = client::AddressFrom(url); }
const std::optional<client::ServerAddress>& RemoteServer() { return TheRemoteServer(); }

std::string HostOf(const std::string& url) {
  // In the header's example "://" stands at 5, so the rest starts at 8 and is later cut at the
  // colon; without a scheme the whole string is used.
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  // A bracketed IPv6 host keeps its brackets; its own colons would otherwise cut it short.
  if (rest.starts_with("[")) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find_first_of(":/"));
}

ServedLink::ServedLink(client::ServerAddress address, long pid, client::ServedBoard board, Callbacks callbacks,
                       QObject* parent)
    : QObject(parent), address_(std::move(address)), pid_(pid), found_(std::move(board)), callbacks_(std::move(callbacks)) {
  // Started in the body, after every member is initialised, since the threads use address_, found_
  // and ending_ at once.
  events_ = std::thread([this] { FollowEvents(); });
  commands_thread_ = std::thread([this] { CarryOutCommands(); });
}

ServedLink::~ServedLink() {
  ending_ = true;
  commandsWaiting_.notify_all();
  // Both joins come before any member is destroyed, as the threads use this object until they
  // return.
  events_.join();
  commands_thread_.join();
}

void ServedLink::OnWindowThread(std::function<void()> work) {
  // Queued to this object: dropped when it is deleted first.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void ServedLink::FollowEvents() {
  client::BoardClient board(address_, found_.name);
  client::Response failure;
  board.Events(
      [this](const client::ServedBoard& shown) {
        // The board is copied because the work runs after this callback has returned. These fields
        // of found_ change on the window's thread, and its name is left alone, since the workers
        // read that without a lock.
        OnWindowThread([this, shown] {
          found_.port = shown.port;
          found_.device = shown.device;
          found_.names = shown.names;
          callbacks_.changed(shown);
        });
        return true;
      },
      [this] { return !ending_; }, failure);
  // An end asked for by the destructor is not reported; a stream that ended by itself calls
  // stopped.
  if (!ending_) OnWindowThread([this] { callbacks_.stopped(); });
}

void ServedLink::CarryOutCommands() {
  client::BoardClient board(address_, found_.name);
  for (;;) {
    Press command;
    {
      std::unique_lock lock(mutex_);
      commandsWaiting_.wait(lock, [this] { return ending_ || !commands_.empty(); });
      // Checked before the queue is read, so presses still waiting when the link ends are dropped
      // unsent.
      if (ending_) return;
      command = commands_.front();
      commands_.pop_front();
    }
    // Scene leaves relay at 0, which alone would mean all sixteen, so the scene is tested first.
    const client::ApiRequest request =
        !command.scene.empty() ? client::ApiScene(board.Board(), command.scene)
        : command.relay == 0   ? client::ApiSwitchAll(board.Board(), command.on)
                               : client::ApiSwitch(board.Board(), command.on ? client::Switching::On : client::Switching::Off,
                                                   {command.relay});
    const client::Answer answer = board.Send(request, client::kCommandWithin);
    if (answer.response.status == 200) continue;  // its states come as an event
    const std::string why = answer.response.reached()
                                ? answer.error.error
                                : "relayctl serve at " + Server() + ": " + client::ReachFailure(address_, answer.response);
    OnWindowThread([this, why] { callbacks_.notDone(why); });
  }
}

void ServedLink::Switch(int relay, bool on) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({relay, on, ""});
  }
  // Signalled after the lock is released, so the woken thread can take mutex_ straight away.
  commandsWaiting_.notify_one();
}

void ServedLink::Scene(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({0, false, name});
  }
  commandsWaiting_.notify_one();
}
