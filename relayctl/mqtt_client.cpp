/*
 * Carries MQTT traffic between libmosquitto's network thread and the thread that owns the client.
 * Start hands the settings to the library, starts connecting and then starts the network thread;
 * from there the callbacks turn what happens into events, queued under mutex_, and a write to
 * wakeFd_ tells the owner to fetch them with TakeEvents. Publish goes the other way, straight into
 * the library, counting what the broker has yet to acknowledge. OnPublish counts that down, so
 * Stop can wait for the last messages before it disconnects.
 */
#include "mqtt_client.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace relayctl {
namespace {
// libmosquitto wants mosquitto_lib_init once before any client and
// mosquitto_lib_cleanup after the last.
struct Library {
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
};
// The function's static is built at the first call and cleaned up at program exit, so later
// clients share it; a client must be destroyed before then.
void EnsureLibrary() { static Library library; }

// MQTT lets a broker give a client up after one and a half times this without a packet, here 45 s,
// and then send its will.
constexpr int kKeepAliveSeconds = 30;
}  // namespace

MqttClient::MqttClient(MqttSettings settings, int wakeFd)
    : settings_(std::move(settings)), wakeFd_(wakeFd) {}

MqttClient::~MqttClient() {
  if (client_ == nullptr) return;
  if (started_) {
    // The disconnect comes first: without it mosquitto_loop_stop, not forced, would wait for a
    // thread that goes on reconnecting. The thread must have ended before the client is destroyed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
  }
  mosquitto_destroy(client_);
}

bool MqttClient::Start(std::string& error) {
  EnsureLibrary();
  // `true` asks for a clean session, so the broker remembers no subscriptions; `this` comes back
  // to the callbacks as `self`.
  client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    error = "cannot make an MQTT client";
    return false;
  }
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_reconnect_delay_set(client_, 1, 30, true);
  // The will, the login and TLS have to be set before connecting. The first one that fails skips
  // the rest, and its code is the one reported.
  int rc = mosquitto_will_set(client_, settings_.willTopic.c_str(),
                              static_cast<int>(settings_.willPayload.size()),
                              settings_.willPayload.data(), 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, settings_.username.c_str(), settings_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && settings_.broker.tls) {
    rc = mosquitto_tls_set(client_, settings_.cafile.empty() ? nullptr : settings_.cafile.c_str(),
                           settings_.cafile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                           nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT settings: ") + mosquitto_strerror(rc);
    return false;
  }
  // A broker that is not there yet is tried again by the network thread.
  rc = mosquitto_connect_async(client_, settings_.broker.host.c_str(), settings_.broker.port,
                               kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
    error = std::string("MQTT connect: ") + mosquitto_strerror(rc);
    return false;
  }
  // No callback tells of this first failure, so the event is queued by hand.
  if (rc == MOSQ_ERR_ERRNO) {
    Queue({MqttEvent::Kind::Disconnected, {}, {}, mosquitto_strerror(rc)});
  }
  rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT network thread: ") + mosquitto_strerror(rc);
    return false;
  }
  started_ = true;
  return true;
}

std::vector<MqttEvent> MqttClient::TakeEvents(std::size_t& dropped) {
  std::lock_guard lock(mutex_);
  dropped = std::exchange(dropped_, 0);
  return std::exchange(events_, {});
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (client_ == nullptr) return false;
  {
    // Counted before the call, since OnPublish may run on the network thread before
    // mosquitto_publish returns; counted afterwards, that acknowledgement would be missed and Stop
    // would wait its full time.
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

void MqttClient::Stop(int waitMs) {
  if (!started_) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Below zero is possible: OnConnect may reset the count between Publish's raising it and
      // taking it back.
      if (unacknowledged_ <= 0) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  started_ = false;
}

void MqttClient::Queue(MqttEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Only messages are dropped at the limit; a connect or disconnect is still queued, so the
    // owner keeps track of the connection.
    if (events_.size() >= kMaxQueuedEvents && event.kind == MqttEvent::Kind::Message) {
      ++dropped_;
      return;
    }
    events_.push_back(std::move(event));
  }
  // Written after the lock is released, so the woken thread need not wait for it. An eventfd adds
  // its counts up: one wake-up may stand for several events.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MqttClient::OnConnect(mosquitto* client, void* self, int code) {
  auto& me = *static_cast<MqttClient*>(self);
  // The broker answered but refused, for instance a wrong password.
  if (code != 0) {
    me.Queue({MqttEvent::Kind::Disconnected, {}, {}, mosquitto_connack_string(code)});
    return;
  }
  for (const std::string& filter : me.settings_.subscriptions) {
    mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
  }
  {
    // Publishes from before the loss will never be acknowledged.
    std::lock_guard lock(me.mutex_);
    me.unacknowledged_ = 0;
  }
  me.Queue({MqttEvent::Kind::Connected, {}, {}, {}});
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int code) {
  auto& me = *static_cast<MqttClient*>(self);
  me.Queue({MqttEvent::Kind::Disconnected, {}, {}, code == 0 ? "closed" : mosquitto_strerror(code)});
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& me = *static_cast<MqttClient*>(self);
  MqttEvent event;
  event.topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0) {
    event.payload.assign(static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
  }
  me.Queue(std::move(event));
}

void MqttClient::OnPublish(mosquitto*, void* self, int) {
  auto& me = *static_cast<MqttClient*>(self);
  std::lock_guard lock(me.mutex_);
  if (me.unacknowledged_ > 0) --me.unacknowledged_;
}

}  // namespace relayctl
