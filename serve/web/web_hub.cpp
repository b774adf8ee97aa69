/*
 * Passes board views from the service's loop to the web threads, and commands and heartbeats back,
 * with all lists under one mutex. Submit and Heartbeat queue their entry first and write to
 * wakeFd_ after it, so that the loop finds the entry once it wakes. Update stores a view and
 * copies it into each subscriber's own queue, from which Next takes one event at a time.
 */
#include "web_hub.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace serve::web {
namespace {
// At most this many events wait for a subscriber that does not read; the
// oldest go first (each event is a whole board, so the newest says it all).
constexpr std::size_t kMaxWaitingEvents = 256;
}  // namespace

void WebHub::Update(const BoardView& view) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(views_.begin(), views_.end(), [&](const BoardView& v) { return v.name == view.name; });
  // An unchanged view ends here, so the loop can offer all boards on each turn without sending
  // events for nothing.
  if (it != views_.end() && *it == view) return;
  if (it == views_.end()) {
    views_.push_back(view);
  } else {
    *it = view;
  }
  for (const auto& subscriber : subscribers_) {
    if (subscriber->events.size() >= kMaxWaitingEvents) subscriber->events.pop_front();
    subscriber->events.push_back(view);
  }
  // All subscribers wait on this one condition variable, so all are woken, and each looks at its
  // own queue.
  changed_.notify_all();
}

std::vector<Request> WebHub::TakeCommands() {
  std::lock_guard lock(mutex_);
  return std::exchange(commands_, {});
}

std::vector<std::string> WebHub::TakeHeartbeats() {
  std::lock_guard lock(mutex_);
  return std::exchange(heartbeats_, {});
}

void WebHub::Heartbeat(const std::string& board) {
  {
    std::lock_guard lock(mutex_);
    // Heartbeats of one board between two calls of TakeHeartbeats count as one.
    if (std::find(heartbeats_.begin(), heartbeats_.end(), board) == heartbeats_.end()) heartbeats_.push_back(board);
  }
  // An eventfd takes an 8-byte integer. It is written after the lock is released, so the woken
  // loop need not wait for this thread.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::vector<BoardView> WebHub::Boards() {
  std::lock_guard lock(mutex_);
  return views_;
}

namespace {
// Who a change is logged as coming from: "uid 1000 (relayctl, pid 4242)",
// "user bob from 192.0.2.7", or without a login "192.0.2.7".
std::string LoggedFrom(const WebOrigin& origin) {
  return origin.who.starts_with("from ") ? origin.who.substr(5) : origin.who;
}
}  // namespace

Submitted WebHub::Submit(const std::string& board, const Command& command, const WebOrigin& origin) {
  auto reply = std::make_shared<Reply>();
  // The future and a second hold on the reply are taken here, because `reply` is moved into the
  // queue below and is empty afterwards.
  Submitted submitted{reply->outcome.get_future(), reply};
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({board, command,
                         {"web command", "a later web request", LoggedFrom(origin),
                          origin.local ? history::Source::Socket : history::Source::Web, origin.who, origin.sender},
                         std::move(reply)});
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  return submitted;
}

std::shared_ptr<WebHub::Subscriber> WebHub::Subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  // Copying the views and joining subscribers_ happen under one lock, so no Update can fall
  // between them and be missed or sent twice.
  for (const BoardView& view : views_) subscriber->events.push_back(view);
  subscriber->closed = closed_;
  subscribers_.push_back(subscriber);
  return subscriber;
}

void WebHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

std::optional<BoardView> WebHub::Next(Subscriber& subscriber, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience, [&] { return !subscriber.events.empty() || subscriber.closed; });
  // Events queued before Close are still handed out; a closed subscriber gets nothing only once
  // its queue is empty.
  if (subscriber.events.empty()) return std::nullopt;
  BoardView event = std::move(subscriber.events.front());
  subscriber.events.pop_front();
  return event;
}

void WebHub::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& subscriber : subscribers_) subscriber->closed = true;
  changed_.notify_all();
}

}  // namespace serve::web
