// One connection to an MQTT broker, on libmosquitto.
//
// A network thread of ours runs libmosquitto's loop: it connects, keeps the
// connection alive and, after any failure (a broker not there yet, a name
// that does not resolve yet, a refused login, a TLS error, a lost
// connection), tries again with back-off: 1 s, doubling up to 30 s, back to
// 1 s once connected. (The library's own thread gives up for good after some
// of those, and never retries a first connection that failed.) It subscribes
// the filters given, at QoS 1, on every connect. What happens there
// (connected, disconnected and why, a message, a subscription the broker
// refused) is queued as an MqttEvent for
// the caller's thread, which is nudged through the descriptor given.
// Publishing is safe from the caller's thread at any time; while
// disconnected it fails, and the caller publishes again on the next
// Connected.
#pragma once

#include "broker_url.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace serve::mqtt {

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
  // SubscriptionRefused / SubscriptionGranted: the broker's answer to the
  // subscription to `topic`.
  enum class Kind { Connected, Disconnected, Message, SubscriptionRefused, SubscriptionGranted };
  Kind kind = Kind::Message;
  std::string topic;    // Message
  std::string payload;  // Message
  std::string reason;   // Disconnected: why, as the library says it
  bool retained = false;  // Message: one the broker kept and replays to every new subscription
};

class MqttClient {
 public:
  // `wakeFd` is written 8 bytes (an eventfd's count of 1) on every event.
  MqttClient(MqttSettings settings, int wakeFd);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets the client up and starts the network thread. False with `error`
  // when the settings cannot work (a TLS file that cannot be used, no
  // memory); a broker that cannot be reached is not an error: it is tried
  // again.
  bool Start(std::string& error);
  // Everything that happened since the last call, in order. At most
  // kMaxQueuedEvents wait; beyond that messages are dropped and counted.
  static constexpr std::size_t kMaxQueuedEvents = 100000;
  std::vector<MqttEvent> TakeEvents(std::size_t& dropped);
  // Subscribes the filters again (after a refusal); nothing when not
  // connected. Safe from the caller's thread.
  void Resubscribe();
  // QoS 1. False when not connected (or the library refused it).
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  // Waits up to `waitMs` for every publish so far to be acknowledged, then
  // disconnects cleanly (no last will) and stops the network thread. False
  // when the thread is stuck in a name lookup (which cannot be interrupted)
  // a further `waitMs` later: it is then left running, and the object must
  // be left alive for it (the caller is about to exit). The destructor stops
  // a client not stopped before with a wait of 1 s.
  bool Stop(int waitMs);

 private:
  static void OnConnect(mosquitto*, void* self, int code);
  static void OnDisconnect(mosquitto*, void* self, int code);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  void SubscribeAll(mosquitto* client);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  void Queue(MqttEvent event);
  void QueueSubscriptionAnswer(const std::string& filter, bool refused);
  void Run();
  // Says why `rc` failed, then waits out the back-off (or a stop).
  void FailAndWait(int rc);

  MqttSettings settings_;
  int wakeFd_;
  mosquitto* client_ = nullptr;
  std::thread network_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable stopChanged_;
  bool stopping_ = false;
  bool finished_ = false;  // the network thread has returned
  bool connected_ = false;
  std::chrono::seconds backOff_{1};
  std::string lastLibraryError_;
  std::vector<MqttEvent> events_;
  std::size_t dropped_ = 0;
  int unacknowledged_ = 0;
  std::map<int, std::string> subscribing_;  // a subscription's message id, its filter
  // Answers that came before their subscription's id was noted (a
  // subscription from the main thread races the network thread): id, refused.
  std::map<int, bool> answeredEarly_;
};

}  // namespace serve::mqtt
