// One connection to an MQTT broker, on libmosquitto.
//
// The library's own network thread (mosquitto_loop_start) connects, keeps
// the connection alive, and after a loss reconnects with back-off (1 s,
// doubling up to 30 s). It subscribes the filters given, at QoS 1, on every
// connect. What happens on that thread (connected, disconnected, a message)
// is queued as an Event for the caller's thread, which Wake() nudges by
// writing to the descriptor given. Publishing is safe from the caller's
// thread at any time; while disconnected it fails and the caller publishes
// again on the next Connected.
#pragma once

#include "broker_url.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace relayctl {

struct MqttSettings {
  BrokerUrl broker;
  std::string clientId;
  std::string username;  // "" for none
  std::string password;
  std::string cafile;    // "" for the system's certificates (with TLS)
  std::string willTopic;  // retained, QoS 1
  std::string willPayload;
  std::vector<std::string> subscriptions;
};

struct MqttEvent {
  enum class Kind { Connected, Disconnected, Message };
  Kind kind = Kind::Message;
  std::string topic;    // Message
  std::string payload;  // Message
  std::string reason;   // Disconnected: why, as the library says it
};

class MqttClient {
 public:
  // `wakeFd` is written 8 bytes (an eventfd's count of 1) on every event.
  MqttClient(MqttSettings settings, int wakeFd);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets the client up and starts connecting. False with `error` when the
  // settings cannot work (a TLS file that cannot be used, no memory); a
  // broker that cannot be reached is not an error: it is tried again.
  bool Start(std::string& error);
  // Everything that happened since the last call, in order. At most
  // kMaxQueuedEvents wait; beyond that messages are dropped and counted.
  static constexpr std::size_t kMaxQueuedEvents = 100000;
  std::vector<MqttEvent> TakeEvents(std::size_t& dropped);
  // QoS 1. False when not connected (or the library refused it).
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  // Waits up to `waitMs` for every publish so far to be acknowledged, then
  // disconnects cleanly (no last will) and stops the network thread.
  void Stop(int waitMs);

 private:
  static void OnConnect(mosquitto*, void* self, int code);
  static void OnDisconnect(mosquitto*, void* self, int code);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);
  void Queue(MqttEvent event);

  MqttSettings settings_;
  int wakeFd_;
  mosquitto* client_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;  // guards what follows
  std::vector<MqttEvent> events_;
  std::size_t dropped_ = 0;
  int unacknowledged_ = 0;
};

}  // namespace relayctl
