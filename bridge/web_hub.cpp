/*
 * Passes board views from the loop to web threads and commands the other way, with one mutex over
 * the views, the command queue and the subscribers' queues. A changed view is stored, turned into
 * JSON once and queued for each subscriber, which Next then empties. A submitted command is queued
 * before the wake descriptor is written, so the loop finds it when it wakes and calls
 * TakeCommands.
 */
#include "web_hub.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace relayctl {
namespace {
using Json = nlohmann::ordered_json;
// At most this many events wait for a subscriber that does not read; the
// oldest go first (each event is a whole board, so the newest says it all).
constexpr std::size_t kMaxWaitingEvents = 256;
}  // namespace

std::string BoardViewJson(const BoardView& view) {
  Json relays = Json::array();
  for (std::size_t i = 0; i < view.on.size(); ++i) {
    // Relay numbers count from 1: index 0 without a name becomes relay 1, "Relay 1". An unknown
    // state is sent as null, not as false.
    relays.push_back({{"relay", i + 1},
                      {"name", view.names[i].empty() ? "Relay " + std::to_string(i + 1) : view.names[i]},
                      {"on", view.on[i] ? Json(*view.on[i]) : Json(nullptr)},
                      {"pulse", view.pulses[i]}});
  }
  const Json json = {{"name", view.name},           {"port", view.port},  {"device", view.device},
                     {"available", view.available}, {"relays", relays}};
  // The replace handler swaps invalid UTF-8 for a replacement character; the default one would
  // throw on such a name.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorJson(const std::string& text) {
  return Json({{"error", text}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void WebHub::Update(const BoardView& view) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(views_.begin(), views_.end(), [&](const BoardView& v) { return v.name == view.name; });
  // An unchanged view queues nothing, so repeated updates don't push older events out.
  if (it != views_.end() && *it == view) return;
  if (it == views_.end()) {
    views_.push_back(view);
  } else {
    *it = view;
  }
  const std::string event = BoardViewJson(view);
  for (const auto& subscriber : subscribers_) {
    if (subscriber->events.size() >= kMaxWaitingEvents) subscriber->events.pop_front();
    subscriber->events.push_back(event);
  }
  // Subscribers share one condition variable, so all are woken and each checks its own queue.
  changed_.notify_all();
}

std::vector<std::unique_ptr<WebCommand>> WebHub::TakeCommands() {
  std::lock_guard lock(mutex_);
  return std::exchange(commands_, {});
}

std::vector<BoardView> WebHub::Boards() {
  std::lock_guard lock(mutex_);
  return views_;
}

Submitted WebHub::Submit(const std::string& board, const SetRequest& request) {
  auto command = std::make_unique<WebCommand>();
  command->board = board;
  command->request = request;
  // Both are taken before the move below, since afterwards the command belongs to the queue and
  // the loop may already be answering it.
  Submitted answer{command->answer.get_future(), command->claim};
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  const std::uint64_t one = 1;
  // An eventfd adds up its writes, so several commands may cause one wake; TakeCommands therefore
  // empties the whole queue.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  return answer;
}

std::shared_ptr<WebHub::Subscriber> WebHub::Subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  // Held over both the first views and the registration: an Update in between would otherwise be
  // missed.
  std::lock_guard lock(mutex_);
  for (const BoardView& view : views_) subscriber->events.push_back(BoardViewJson(view));
  subscriber->closed = closed_;
  subscribers_.push_back(subscriber);
  return subscriber;
}

void WebHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

std::optional<std::string> WebHub::Next(Subscriber& subscriber, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience, [&] { return !subscriber.events.empty() || subscriber.closed; });
  // Events still queued at Close are handed out first.
  if (subscriber.events.empty()) return std::nullopt;
  std::string event = std::move(subscriber.events.front());
  subscriber.events.pop_front();
  return event;
}

void WebHub::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& subscriber : subscribers_) subscriber->closed = true;
  changed_.notify_all();
}

}  // namespace relayctl
