#include "served_link.h"

#include <nlohmann/json.hpp>

#include <QMetaObject>

#include <cstring>

namespace {
using namespace std::chrono_literals;
constexpr auto kFindWithin = 500ms;
// The service takes a command within 2 s and verifies it within 10 s more.
constexpr auto kCommandWithin = 15s;

std::string Problem(const std::string& json) {
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  return parsed.is_object() && parsed.contains("problem") && parsed["problem"].is_string()
             ? parsed["problem"].get<std::string>()
             : std::string();
}
}  // namespace

std::unique_ptr<ServedLink> ServedLink::Find(const std::string& port, const std::string& device, Callbacks callbacks,
                                             QObject* parent) {
  const auto wanted = [&](const client::ServedBoard& board) {
    return strcasecmp(board.port.c_str(), port.c_str()) == 0 || (!device.empty() && board.device == device);
  };
  client::ServerSearch search = client::FindServer(std::nullopt, wanted, kFindWithin);
  if (!search.found) return nullptr;
  const auto board = std::find_if(search.found->boards.begin(), search.found->boards.end(), wanted);
  const client::ServedBoard chosen = *board;
  return std::unique_ptr<ServedLink>(new ServedLink(std::move(*search.found), chosen, std::move(callbacks), parent));
}

ServedLink::ServedLink(client::FoundServer found, client::ServedBoard board, Callbacks callbacks, QObject* parent)
    : QObject(parent),
      server_(found.client->Address().Shown()),
      pid_(found.info.pid),
      found_(std::move(board)),
      callbacks_(std::move(callbacks)) {
  events_ = std::thread([this] { FollowEvents(); });
  commands_thread_ = std::thread([this] { CarryOutCommands(); });
}

ServedLink::~ServedLink() {
  ending_ = true;
  commandsWaiting_.notify_all();
  events_.join();
  commands_thread_.join();
}

void ServedLink::OnWindowThread(std::function<void()> work) {
  // Queued to this object: dropped when it is deleted first.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void ServedLink::FollowEvents() {
  client::ServerAddress address;
  address.socket = server_;
  client::ServeClient client(address);
  client::Response failure;
  client.Events(
      [this](const std::string& event) {
        std::optional<client::ServedBoard> board = client::ParseBoard(event);
        if (board && board->name == found_.name) {
          OnWindowThread([this, shown = *board, problem = Problem(event)] { callbacks_.changed(shown, problem); });
        }
        return true;
      },
      [this] { return !ending_; }, failure);
  if (!ending_) OnWindowThread([this] { callbacks_.stopped(); });
}

void ServedLink::CarryOutCommands() {
  client::ServerAddress address;
  address.socket = server_;
  client::ServeClient client(address);
  const std::string board = "/api/boards/" + found_.name;
  for (;;) {
    std::pair<int, bool> command;
    {
      std::unique_lock lock(mutex_);
      commandsWaiting_.wait(lock, [this] { return ending_ || !commands_.empty(); });
      if (ending_) return;
      command = commands_.front();
      commands_.pop_front();
    }
    const auto [relay, on] = command;
    const std::string state = on ? "on" : "off";
    const client::Response answer =
        relay == 0 ? client.Post(board + "/all", nlohmann::json{{"state", state}}.dump(), kCommandWithin)
                   : client.Post(board + "/relays/" + std::to_string(relay), nlohmann::json{{"state", state}}.dump(),
                                 kCommandWithin);
    if (answer.status == 200) continue;  // its states come as an event
    const std::string why = answer.reached() ? client::ParseError(answer.body).error
                                             : "relayctl serve at " + server_ + ": " + client::ReachFailure(address, answer);
    OnWindowThread([this, why] { callbacks_.notDone(why); });
  }
}

void ServedLink::Switch(int relay, bool on) {
  {
    std::lock_guard lock(mutex_);
    commands_.emplace_back(relay, on);
  }
  commandsWaiting_.notify_one();
}
