// The boards on an MQTT broker (topics in mqtt_topics.h, discovery in
// discovery.h): each board has a connection of its own, with its own last
// will. The board's states are published from its answers only; "online"
// while it answers and its commands can reach it (every set subscription
// granted), "offline" otherwise and when the service ends. Everything
// retained is published again after each (re)connect, and the discovery
// configs again a moment after Home Assistant comes back.
#pragma once

#include "discovery.h"
#include "front_end.h"
#include "mqtt_client.h"
#include "serve_options.h"

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace serve::mqtt {

// The boards' discovery descriptions: ids (two boards with one id: nothing,
// with `error` naming both), names, pulses, serial numbers; each id that can
// change said once.
std::optional<std::vector<DeviceDescription>> DescribeDevices(const ServeOptions& options, std::string& error);

// The broker's password from --password-file ("" without one); nothing,
// with `error`, when the file cannot be read.
std::optional<std::string> BrokerPassword(const ServeOptions& options, std::string& error);

class MqttFrontEnd : public FrontEnd {
 public:
  // `devices` (one per board, in order) when discovery is on.
  MqttFrontEnd(const ServeOptions& options, std::string password, std::vector<DeviceDescription> devices);
  ~MqttFrontEnd() override;

  bool Start(Hub& hub, std::string& error) override;
  Clock::time_point NextWake() const override;
  void Turn(Hub& hub) override;
  void Stop() override;
  std::optional<bool> Connected() const override;
  std::optional<bool> ConnectedFor(const std::string& board) const override;
  void Answered(const BoardWorker& board) override;
  void ViewChanged(const BoardWorker& board) override;
  void OnlineChanged(const BoardWorker& board) override;
  void Recorded(const BoardWorker& board, const SwitchRecord& record) override;

 private:
  // One board's connection.
  struct Board {
    const BoardWorker* worker = nullptr;
    BoardTopics topics;
    DeviceDescription device;
    std::unique_ptr<MqttClient> client;
    bool connected = false;
    bool shownOnline = false;                  // as last published
    std::set<std::string> refusedFilters;      // subscriptions the broker refused
    Clock::time_point nextSubscribe = Clock::time_point::max();
    std::chrono::seconds subscribeBackOff{1};
    std::chrono::seconds subscribeWait{};      // until the next round of subscriptions
    std::string brokerProblem;                 // said once until it changes
    std::set<std::string> retainedTopicsTold;  // retained set messages named once each
    Clock::time_point announceAt = Clock::time_point::max();  // discovery again
    std::optional<Clock::time_point> attributesAt;
    std::string attributesFor;  // the port and device they named
  };

  Board* Find(const BoardWorker& worker);
  void TakeEvents(Hub& hub, Board& board);
  void PublishAll(Board& board);
  // The restore policy and the pulse lengths, retained.
  void PublishSettings(Board& board);
  // The scheduled relays' next switches and the failsafe's state, retained.
  void PublishPlan(Board& board);
  void TakeSetting(Hub& hub, Board& board, const MqttEvent& event, std::string& error);
  void PublishDeviceConfig(Board& board);
  void PublishStates(Board& board);
  // After an answer: at most once a minute, unless the port or device
  // changed (or `whatever`).
  void PublishAttributes(Board& board, bool whatever);
  void ShowOnline(Board& board);
  // The earlier per-relay configs found on the broker, moved to the device
  // config as Home Assistant's migration asks: marked, replaced, cleared.
  void Migrate(Board& board, const std::vector<std::string>& earlier);
  std::string BrokerName() const;

  const ServeOptions& options_;
  std::string password_;
  std::vector<DeviceDescription> devices_;
  std::vector<Board> boards_;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace serve::mqtt
