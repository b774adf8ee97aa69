/*
 * Keeps one broker connection going on a network thread and passes what happens there to the
 * caller's thread. Run connects and turns libmosquitto's loop, whose callbacks, together with
 * FailAndWait, put events in a queue; each queued event also writes to wakeFd_, and TakeEvents
 * empties the queue. Both threads share the state under mutex_, which is not held across library
 * calls because the callbacks take it too. Start has to come before Publish or Resubscribe have a
 * connection to use, and Stop ends the thread before the library's client is destroyed.
 */
#include "mqtt_client.h"

#include "log.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

namespace serve::mqtt {
namespace {
// A network thread was left running at a stop (stuck in a name lookup).
std::atomic<bool> g_threadLeftRunning{false};

// libmosquitto wants mosquitto_lib_init once before any client and
// mosquitto_lib_cleanup after the last, which must not pull the library's
// state from under a thread that still runs: with one left, the process is
// ending anyway and the cleanup is skipped.
struct Library {
  // EnsureLibrary's static makes this run once, at the first Start, and the destructor run at
  // process exit.
  Library() { mosquitto_lib_init(); }
  ~Library() {
    if (!g_threadLeftRunning) mosquitto_lib_cleanup();
  }
};
void EnsureLibrary() { static Library library; }

constexpr int kKeepAliveSeconds = 30;
// A client destroyed without a Stop first gives its thread this long.
constexpr int kStopAtDestructionMs = 1000;
}  // namespace

MqttClient::MqttClient(MqttSettings settings, int wakeFd)
    : settings_(std::move(settings)), wakeFd_(wakeFd) {}

MqttClient::~MqttClient() {
  // Never destroyed under a thread that was left running (see Stop).
  if (Stop(kStopAtDestructionMs) && client_ != nullptr) mosquitto_destroy(client_);
}

// A failure before the thread starts leaves client_ set but network_ not joinable; Stop then
// returns true at once and the destructor frees the client.
bool MqttClient::Start(std::string& error) {
  EnsureLibrary();
  // The true asks for a clean session: the broker keeps no subscriptions between connections,
  // which is why OnConnect subscribes each time. `this` comes back to the callbacks as self, so
  // the object must stay where it is while the thread runs.
  client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    error = "cannot make an MQTT client";
    return false;
  }
  // Publishing from the caller's thread while ours runs the loop.
  mosquitto_threaded_set(client_, true);
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_subscribe_callback_set(client_, OnSubscribe);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_log_callback_set(client_, OnLog);
  // The will travels in the connect request, so it has to be set before Run first connects.
  int rc = mosquitto_will_set(client_, settings_.willTopic.c_str(),
                              static_cast<int>(settings_.willPayload.size()),
                              settings_.willPayload.data(), 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, settings_.username.c_str(), settings_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && settings_.broker.tls) {
    // Either the one file or the system directory is given, with nullptr for the other.
    rc = mosquitto_tls_set(client_, settings_.cafile.empty() ? nullptr : settings_.cafile.c_str(),
                           settings_.cafile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                           nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT settings: ") + mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_INVAL && !settings_.cafile.empty()) error += " (" + settings_.cafile + ")";
    return false;
  }
  network_ = std::thread([this] { Run(); });
  return true;
}

void MqttClient::Run() {
  bool tried = false;
  bool needConnect = true;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    int rc = MOSQ_ERR_SUCCESS;
    // needConnect stays true until a connect call is accepted and is set again after any failure.
    // Accepted means only that the attempt has begun; the broker's answer comes through OnConnect
    // inside mosquitto_loop.
    if (needConnect) {
      rc = tried ? mosquitto_reconnect_async(client_)
                 : mosquitto_connect_async(client_, settings_.broker.host.c_str(),
                                           settings_.broker.port, kKeepAliveSeconds);
      tried = true;
      needConnect = rc != MOSQ_ERR_SUCCESS;
    }
    // The library wakes its loop itself when there is something to send.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop(client_, 1000, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      FailAndWait(rc);
      needConnect = true;
    }
  }
  std::lock_guard lock(mutex_);
  // Set as the thread's last act under the lock, so once Stop sees it the join is brief.
  finished_ = true;
  stopChanged_.notify_all();
}

void MqttClient::FailAndWait(int rc) {
  // errno is read first, before another call can overwrite it.
  std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  std::unique_lock lock(mutex_);
  connected_ = false;
  if (!lastLibraryError_.empty()) reason += " (" + std::exchange(lastLibraryError_, {}) + ")";
  // Queue locks mutex_ itself, and the mutex is not recursive.
  lock.unlock();
  Queue({MqttEvent::Kind::Disconnected, {}, {}, reason});
  lock.lock();
  // Waits the present step and doubles it afterwards: 1, 2, 4, 8, 16, then 30 s (32 cut down).
  // Stop ends the wait early through stopping_. Only an accepted login resets the step, so a
  // broker that answers but refuses the login is still asked less and less often.
  stopChanged_.wait_for(lock, backOff_, [&] { return stopping_; });
  backOff_ = std::min(backOff_ * 2, std::chrono::seconds(30));
}

std::vector<MqttEvent> MqttClient::TakeEvents(std::size_t& dropped) {
  std::lock_guard lock(mutex_);
  dropped = std::exchange(dropped_, 0);
  return std::exchange(events_, {});
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (client_ == nullptr) return false;
  {
    // Counted before the call, since the network thread may see the acknowledgement before
    // mosquitto_publish returns; a failed call takes the count back.
    std::lock_guard lock(mutex_);
    ++unacknowledged_;
  }
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mutex_);
    --unacknowledged_;
  }
  return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Stop(int waitMs) {
  if (!network_.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock lock(mutex_);
  // Without a connection no acknowledgement can come, so the wait ends at once.
  stopChanged_.wait_until(lock, deadline, [&] { return unacknowledged_ <= 0 || !connected_; });
  // Has to be set before the disconnect: otherwise Run would take the closed connection for a lost
  // one and reconnect. The notify also wakes a thread that sits in its back-off.
  stopping_ = true;
  stopChanged_.notify_all();
  lock.unlock();
  mosquitto_disconnect(client_);
  lock.lock();
  const bool finished = stopChanged_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return finished_; });
  lock.unlock();
  if (!finished) {
    // Keeps the library's cleanup from running at exit under the detached thread.
    g_threadLeftRunning = true;
    network_.detach();
    return false;
  }
  network_.join();
  return true;
}

void MqttClient::Queue(MqttEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Only messages are dropped. Connection and subscription events go in even past the limit,
    // because the caller follows the connection's state from them.
    if (events_.size() >= kMaxQueuedEvents && event.kind == MqttEvent::Kind::Message) {
      ++dropped_;
      return;
    }
    events_.push_back(std::move(event));
  }
  // Written after the event is in the queue, so the woken thread finds it. An eventfd adds up its
  // writes, so one wake may stand for several events.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MqttClient::OnConnect(mosquitto* client, void* self, int code) {
  auto& me = *static_cast<MqttClient*>(self);
  if (code != 0) {
    // The broker closes the connection next; its reason is this one.
    std::lock_guard lock(me.mutex_);
    // FailAndWait adds this in brackets to the reason it reports, then clears it.
    me.lastLibraryError_ = mosquitto_connack_string(code);
    return;
  }
  me.SubscribeAll(client);
  {
    // Publishes from before the loss will never be acknowledged.
    std::lock_guard lock(me.mutex_);
    me.unacknowledged_ = 0;
    me.backOff_ = std::chrono::seconds(1);
    me.connected_ = true;
    me.lastLibraryError_.clear();
  }
  me.Queue({MqttEvent::Kind::Connected, {}, {}, {}});
}

void MqttClient::SubscribeAll(mosquitto* client) {
  for (const std::string& filter : settings_.subscriptions) {
    int mid = 0;
    // A filter the library does not accept is passed over with no event; the next connect or
    // Resubscribe tries it again.
    if (mosquitto_subscribe(client, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) continue;
    std::optional<bool> refused;
    {
      std::lock_guard lock(mutex_);
      // The message id is known only once mosquitto_subscribe returns, and by then the network
      // thread may already have the answer. Whichever side comes second finds the other's note,
      // removes it and queues the answer, so each answer is reported once.
      if (const auto early = answeredEarly_.find(mid); early != answeredEarly_.end()) {
        refused = early->second;
        answeredEarly_.erase(early);
      } else {
        subscribing_[mid] = filter;
      }
    }
    if (refused) QueueSubscriptionAnswer(filter, *refused);
  }
}

void MqttClient::Resubscribe() { SubscribeAll(client_); }

// The broker answers with a message id alone; subscribing_ turns it back into the filter. Each
// subscription carries one filter, so granted[0] is the whole answer.
void MqttClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto& me = *static_cast<MqttClient*>(self);
  // 0x80 in the grant: the broker refused it (its access rules).
  const bool refused = count < 1 || granted == nullptr || granted[0] >= 0x80;
  std::string filter;
  {
    std::lock_guard lock(me.mutex_);
    const auto it = me.subscribing_.find(mid);
    if (it == me.subscribing_.end()) {
      // Its subscriber has not noted the id yet: it takes the answer then.
      me.answeredEarly_[mid] = refused;
      return;
    }
    filter = it->second;
    me.subscribing_.erase(it);
  }
  me.QueueSubscriptionAnswer(filter, refused);
}

void MqttClient::QueueSubscriptionAnswer(const std::string& filter, bool refused) {
  MqttEvent event;
  event.kind = refused ? MqttEvent::Kind::SubscriptionRefused : MqttEvent::Kind::SubscriptionGranted;
  event.topic = filter;
  Queue(std::move(event));
}

void MqttClient::OnDisconnect(mosquitto*, void*, int) {
  // The loop returns with the reason next; FailAndWait reports it.
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& me = *static_cast<MqttClient*>(self);
  MqttEvent event;
  event.topic = message->topic != nullptr ? message->topic : "";
  event.retained = message->retain;
  // The payload is bytes with a length, not a terminated string; an empty one leaves event.payload
  // "".
  if (message->payload != nullptr && message->payloadlen > 0) {
    event.payload.assign(static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
  }
  me.Queue(std::move(event));
}

void MqttClient::OnPublish(mosquitto*, void* self, int) {
  auto& me = *static_cast<MqttClient*>(self);
  std::lock_guard lock(me.mutex_);
  // OnConnect may have set the count to zero meanwhile, and a late acknowledgement must not take
  // it below.
  if (me.unacknowledged_ > 0) --me.unacknowledged_;
  if (me.unacknowledged_ == 0) me.stopChanged_.notify_all();
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (text == nullptr) return;
  if (Logs(Level::Debug)) LogServe(Level::Debug, std::string("mqtt: ") + text);
  // The library's own words for what failed (a TLS error's details).
  if ((level & MOSQ_LOG_ERR) == 0) return;
  auto& me = *static_cast<MqttClient*>(self);
  std::lock_guard lock(me.mutex_);
  // A later error replaces an earlier one, so FailAndWait reports the latest.
  me.lastLibraryError_ = text;
}

}  // namespace serve::mqtt
