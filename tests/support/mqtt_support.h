// A real MQTT broker for tests, and a test's own client of it.
//
// MqttBroker runs Debian's mosquitto on a free port of 127.0.0.1 only, with a
// configuration of its own in a temporary folder (anonymous, no
// persistence), and stops it when the object goes. With a login listener it
// also listens on a second port with TLS (a certificate for 127.0.0.1 from
// a CA of its own, made with openssl) that takes only the user kUser with
// kPassword. MqttProbe is a client on
// libmosquitto that remembers the last payload of every topic it saw.
#pragma once

#include "child_process.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace relaytest {

class MqttBroker {
 public:
  // Started and accepting connections; throws when it cannot be.
  // PlainRefusingSets: access rules (the dynamic-security plugin) that refuse
  // every subscription but to relaypanel/+/available.
  enum class Listeners { Plain, PlainAndTlsLogin, PlainRefusingSets };
  // `keepRetained`: retained messages survive Stop and Start (persistence).
  explicit MqttBroker(Listeners listeners = Listeners::Plain, bool keepRetained = false);
  static constexpr const char* kUser = "bridge";
  static constexpr const char* kPassword = "s3cret pass";
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  std::string TlsUrl() const { return "mqtts://127.0.0.1:" + std::to_string(tlsPort_); }
  // The CA that signed the TLS listener's certificate.
  std::string CaFile() const { return directory_ + "/ca.crt"; }
  // The broker goes away (SIGTERM), and comes back on the same port with
  // nothing retained, unless made to keep it.
  void Stop();
  void Start();

 private:
  std::string directory_;
  int port_ = 0;
  int tlsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class MqttProbe {
 public:
  // Connected to the broker on `port`, subscribed to `filters` (QoS 1), and
  // subscribed again after the broker comes back.
  MqttProbe(int port, const std::vector<std::string>& filters);
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // QoS 1, not retained unless asked; returns once the library has taken it.
  void Publish(const std::string& topic, const std::string& payload, bool retain = false);
  // Waits until every publish so far has been acknowledged by the broker.
  bool AllAcknowledged(std::chrono::milliseconds patience);
  // The last payload seen on `topic`.
  std::optional<std::string> Last(const std::string& topic);
  // Waits until something has come on `topic`; its last payload.
  std::optional<std::string> Await(const std::string& topic,
                                   std::chrono::milliseconds patience = std::chrono::seconds(20));
  // Waits until the last payload on `topic` is `payload`.
  bool WaitFor(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds patience = std::chrono::seconds(20));
  // Every message seen, in order: topic, payload, and whether it came as a
  // retained one (kept by the broker from before the subscription).
  struct Seen {
    std::string topic;
    std::string payload;
    bool retained;
  };
  std::vector<Seen> AllSeen();
  // The same from the `first`-th on, and how many there are.
  std::vector<Seen> SeenFrom(std::size_t first);
  std::size_t SeenCount();
  // Waits until `count` messages have come on `topic`.
  bool WaitForCount(const std::string& topic, std::size_t count,
                    std::chrono::milliseconds patience = std::chrono::seconds(20));

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnConnect(mosquitto*, void* self, int code);

  mosquitto* client_ = nullptr;
  std::vector<std::string> filters_;
  int connects_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  int subscribed_ = 0;
  long published_ = 0;
  long acknowledged_ = 0;
  std::map<std::string, std::string> last_;
  std::vector<Seen> seen_;
};

}  // namespace relaytest
