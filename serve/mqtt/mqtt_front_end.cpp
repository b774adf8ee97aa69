/*
 * Joins the hub's boards to an MQTT broker, with one client and one connection for each board.
 * Turn takes the events each client has queued: set messages become commands for the hub or
 * changes to a board's settings, and connection events decide what is published again. In the
 * other direction Answered, Recorded, OnlineChanged and ViewChanged publish what a board reports.
 * The state for this is kept in each Board: connected is set from the events, and refusedFilters
 * holds the subscriptions without which the board is shown offline. DescribeDevices supplies the
 * descriptions that Start matches to the hub's boards by position.
 */
#include "mqtt_front_end.h"

#include "board_session.h"
#include "files.h"
#include "hub.h"
#include "log.h"
#include "port_names.h"

#include <algorithm>

namespace serve::mqtt {
namespace {
// The steps between new attempts at subscriptions the broker refused; the client has its own
// back-off for connecting.
constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(30);
// Given to each client in turn. MqttClient::Stop can use it twice, once for acknowledgements and
// once for the thread, so a board can hold up the exit for about 4 s.
constexpr int kStopWaitMs = 2000;
}  // namespace

// Gives one description for each board, in the order of options.boards. Nothing is returned, and
// error is set, when two boards come to the same id.
std::optional<std::vector<DeviceDescription>> DescribeDevices(const ServeOptions& options, std::string& error) {
  std::vector<DeviceDescription> devices;
  const std::string configPath = options.config.empty() ? relay::DefaultConfigurationPath() : options.config;
  for (const BoardOption& board : options.boards) {
    const std::string mapped = relay::BoardSession(board.port).MappedPath();
    const StableId id = StableDeviceId(board.settings ? board.settings->id : "", mapped);
    for (std::size_t other = 0; other < devices.size(); ++other) {
      // The id is part of the config topic and of the entities' unique ids, so a second board with
      // it would overwrite the first one's retained config.
      if (devices[other].id == id.id) {
        error = "the boards " + devices[other].boardName + " and " + board.name + " have one home-automation id, " +
                id.id + ": give them ids of their own (id = \"...\" in " + configPath + ")";
        return std::nullopt;
      }
    }
    if (const std::string notice = IdNotice(board.name, id, configPath); !notice.empty()) Log(Level::Notice, board.name, notice);
    DeviceDescription& device = devices.emplace_back();
    device.id = id.id;
    device.boardName = board.name;
    // The serial number is looked up by the device itself, so a mapped link is followed first.
    device.serialNumber = AdapterSerialNumber(relay::ResolvedPath(mapped));
    // Without settings the loop does not run: the names stay "" and no relay gets a pulse button.
    for (std::size_t i = 0; board.settings && i < device.relayNames.size(); ++i) {
      device.relayNames[i] = board.settings->relays[i].name;
      device.pulses[i] = board.settings->relays[i].pulse.has_value();
    }
    if (board.settings) {
      for (const relay::Scene& scene : board.settings->scenes) device.scenes.push_back(scene.name);
      for (const relay::RelayGroup& group : board.settings->groups) device.groups.push_back(group.name);
      for (const relay::ScheduleEntry& entry : board.settings->schedule) {
        // Relays are numbered from 1 and the array from 0: an entry for relays 3 and 4 marks
        // scheduled[2] and scheduled[3].
        for (const int relay : entry.relays) device.scheduled[static_cast<std::size_t>(relay - 1)] = true;
      }
      device.failsafe = board.settings->failsafe.has_value();
    }
  }
  return devices;
}

// No password file is not an error and gives ""; an empty optional means the file could not be
// read.
std::optional<std::string> BrokerPassword(const ServeOptions& options, std::string& error) {
  if (options.passwordFile.empty()) return std::string();
  const std::optional<std::string> line = FileText(options.passwordFile, true);
  if (!line) {
    error = "cannot read the password file " + options.passwordFile;
    return std::nullopt;
  }
  WarnIfOthersRead(options.passwordFile);
  return line;
}

MqttFrontEnd::MqttFrontEnd(const ServeOptions& options, std::string password,
                           std::vector<DeviceDescription> devices)
    : options_(options), password_(std::move(password)), devices_(std::move(devices)) {}

MqttFrontEnd::~MqttFrontEnd() = default;

// Meant for the log, so it leaves out the user name and password.
std::string MqttFrontEnd::BrokerName() const {
  return (options_.broker->tls ? "mqtts://" : "mqtt://") + options_.broker->host + ":" +
         std::to_string(options_.broker->port);
}

// Needs options_.broker to be set. It stops at the first client that cannot start, and those
// started before it run on until Stop or their destructor. A broker out of reach is no failure
// here.
bool MqttFrontEnd::Start(Hub& hub, std::string& error) {
  const std::string host = Hostname();
  boards_.reserve(hub.Boards().size());
  for (std::size_t b = 0; b < hub.Boards().size(); ++b) {
    const BoardWorker& worker = *hub.Boards()[b];
    Board& board = boards_.emplace_back();
    // The pointer is kept and later compared by address in Find, so the hub's workers have to
    // outlive this object and stay in place.
    board.worker = &worker;
    board.topics = TopicsFor(options_.prefix, worker.Name());
    // Right only while devices_ has the hub's boards in the same order.
    if (!options_.discovery.empty()) board.device = devices_[b];
    MqttSettings settings;
    settings.broker = *options_.broker;
    // A broker drops the older of two clients with the same id, so the board's name is added: on
    // host attic the board garage becomes relayctl-attic-garage. A configured client id gets the
    // same ending.
    settings.clientId = (options_.clientId.empty() ? "relayctl-" + host : options_.clientId) + "-" + worker.Name();
    settings.username = options_.username;
    settings.password = password_;
    settings.cafile = options_.cafile;
    // A connection has a single will. With a client for each board, a lost connection marks just
    // that board offline.
    settings.willTopic = board.topics.Available();
    settings.willPayload = kOffline;
    settings.subscriptions = {board.topics.RelaySetFilter(), board.topics.AllSet(), board.topics.RelayPulseFilter(),
                              board.topics.Set(), board.topics.StateSet()};
    // The filters below are added only for what the board has configured, so a refusal of a filter
    // it has no use for cannot take it offline.
    const BoardView view = worker.View();
    if (!view.scenes.empty()) settings.subscriptions.push_back(board.topics.SceneSetFilter());
    if (!view.groups.empty()) settings.subscriptions.push_back(board.topics.GroupSetFilter());
    settings.subscriptions.push_back(board.topics.RestoreSet());
    const auto& configured = worker.Settings();
    if (configured && configured->failsafe && configured->failsafe->when == relay::Failsafe::When::Heartbeat) {
      settings.subscriptions.push_back(board.topics.Heartbeat());
    }
    if (std::any_of(view.pulses.begin(), view.pulses.end(), [](bool p) { return p; })) {
      settings.subscriptions.push_back(board.topics.PulseLengthSetFilter());
    }
    if (!options_.discovery.empty()) {
      settings.subscriptions.push_back(DiscoveryStatusTopic(options_.discovery));
      settings.subscriptions.push_back(EarlierConfigFilter(options_.discovery, board.device.id));
    }
    board.client = std::make_unique<MqttClient>(std::move(settings), hub.WakeFd());
    if (!board.client->Start(error)) {
      error = worker.Name() + ": " + error;
      return false;
    }
  }
  return true;
}

MqttFrontEnd::Board* MqttFrontEnd::Find(const BoardWorker& worker) {
  for (Board& board : boards_) {
    if (board.worker == &worker) return &board;
  }
  return nullptr;
}

// time_point::max() stands for nothing due, which is also what Turn leaves in announceAt once the
// announcement is made.
Clock::time_point MqttFrontEnd::NextWake() const {
  auto wake = Clock::time_point::max();
  for (const Board& board : boards_) {
    wake = std::min(wake, board.announceAt);
    if (!board.refusedFilters.empty()) wake = std::min(wake, board.nextSubscribe);
  }
  return wake;
}

// True only when every board's connection is up; with no boards it is true as well.
std::optional<bool> MqttFrontEnd::Connected() const {
  return std::all_of(boards_.begin(), boards_.end(), [](const Board& board) { return board.connected; });
}

// An empty optional means there is no board of that name, as opposed to one that is not connected.
std::optional<bool> MqttFrontEnd::ConnectedFor(const std::string& name) const {
  for (const Board& board : boards_) {
    if (board.worker->Name() == name) return board.connected;
  }
  return std::nullopt;
}

void MqttFrontEnd::ViewChanged(const BoardWorker& worker) {
  Board* board = Find(worker);
  // Nothing is lost by skipping this while disconnected: PublishAll sends the plan at the next
  // connect.
  if (board != nullptr && board->connected) PublishPlan(*board);
}

void MqttFrontEnd::PublishPlan(Board& board) {
  const BoardView view = board.worker->View();
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const auto i = static_cast<std::size_t>(relay - 1);
    // A relay that no schedule entry switches gets no message on its next-switch topic.
    if (view.scheduled[i]) board.client->Publish(board.topics.RelayNext(relay), NextPayload(view.next[i]), true);
  }
  if (view.failsafe != FailsafeState::None) board.client->Publish(board.topics.Failsafe(), FailsafeWord(view.failsafe), true);
}

void MqttFrontEnd::Turn(Hub& hub) {
  const auto now = Clock::now();
  for (Board& board : boards_) {
    // Comes first, so that the checks below see the connection and the refusals as they are now.
    TakeEvents(hub, board);
    if (!board.refusedFilters.empty() && board.connected && now >= board.nextSubscribe) {
      // Cleared before subscribing again: TakeEvents reads max() as the start of a new round and
      // sets the next, longer wait at its first refusal.
      board.nextSubscribe = Clock::time_point::max();
      board.client->Resubscribe();
    }
    if (now >= board.announceAt) {
      // Cleared whether or not the broker is connected. The calls below publish nothing while it
      // is not, and the next connect sends all of it anyway.
      board.announceAt = Clock::time_point::max();
      PublishDeviceConfig(board);
      PublishStates(board);
      PublishAttributes(board, true);
    }
  }
}

// Runs at each answer of the board: the states go out even when unchanged, the attributes only
// when PublishAttributes finds them due.
void MqttFrontEnd::Answered(const BoardWorker& worker) {
  Board* board = Find(worker);
  if (board == nullptr) return;
  PublishStates(*board);
  PublishAttributes(*board, false);
}

void MqttFrontEnd::Recorded(const BoardWorker& worker, const SwitchRecord& record) {
  Board* board = Find(worker);
  if (board == nullptr || !board->connected) return;
  // Not retained, since a replayed event would look like a new one. One that happens while
  // disconnected is not sent later.
  if (const std::optional<std::string> event = EventPayload(record)) board->client->Publish(board->topics.Event(), *event, false);
}

void MqttFrontEnd::OnlineChanged(const BoardWorker& worker) {
  if (Board* board = Find(worker)) ShowOnline(*board);
}

void MqttFrontEnd::ShowOnline(Board& board) {
  // What the broker is told: a board whose commands cannot reach it is offline.
  const bool shown = board.worker->Online() && board.refusedFilters.empty();
  // Publishes only a change. While disconnected just shownOnline is brought up to date, and
  // PublishAll sends the value at the next connect.
  if (board.connected && shown != board.shownOnline) {
    board.client->Publish(board.topics.Available(), std::string(shown ? kOnline : kOffline), true);
  }
  board.shownOnline = shown;
}

void MqttFrontEnd::PublishStates(Board& board) {
  const std::optional<relay::RelayStates>& states = board.worker->States();
  // There are no states before the board's first answer, and nothing is published in their place.
  if (!board.connected || !states) return;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const bool on = (*states)[static_cast<std::size_t>(relay - 1)];
    board.client->Publish(board.topics.State(relay), std::string(on ? kOnPayload : kOffPayload), true);
  }
  const BoardView view = board.worker->View();
  for (const relay::RelayGroup& group : view.groups) {
    const std::optional<bool> on = GroupOn(group, view.on);
    // GroupOn may give no single answer for a group; its last retained state then stays on the
    // broker.
    if (on) board.client->Publish(board.topics.Group(group.name), std::string(*on ? kOnPayload : kOffPayload), true);
  }
}

// Everything retained, as after a (re)connect: the broker may have lost it.
void MqttFrontEnd::PublishAll(Board& board) {
  PublishDeviceConfig(board);
  // Published without the comparison in ShowOnline: the broker may have put the will's "offline"
  // on the topic while shownOnline still says true.
  board.shownOnline = board.worker->Online() && board.refusedFilters.empty();
  board.client->Publish(board.topics.Available(), std::string(board.shownOnline ? kOnline : kOffline), true);
  PublishStates(board);
  PublishAttributes(board, true);
  PublishSettings(board);
  PublishPlan(board);
}

void MqttFrontEnd::PublishSettings(Board& board) {
  if (!board.connected) return;
  board.client->Publish(board.topics.Restore(), RestorePolicyWord(board.worker->Restore()), true);
  const BoardView view = board.worker->View();
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const std::optional<relay::Duration> length = board.worker->PulseLength(relay);
    // Needs both a configured pulse and a known length. The length goes out as a bare number, so
    // 500 ms is "500".
    if (view.pulses[static_cast<std::size_t>(relay - 1)] && length) {
      board.client->Publish(board.topics.PulseLength(relay), std::to_string(length->count()), true);
    }
  }
}

void MqttFrontEnd::PublishDeviceConfig(Board& board) {
  // An empty discovery prefix turns discovery off.
  if (options_.discovery.empty() || !board.connected) return;
  const RetainedMessage config = DeviceConfig(options_.discovery, board.topics, board.device);
  board.client->Publish(config.topic, config.payload, true);
}

// The time of the last answer changes with each answer, so without a limit each would bring a
// message. With the same port and device it goes out at most once a minute: a board answering each
// second causes one message in sixty answers. A changed port or device goes out at once, and
// `whatever` skips the limit.
void MqttFrontEnd::PublishAttributes(Board& board, bool whatever) {
  if (options_.discovery.empty() || !board.connected || board.worker->LastAnswer().empty()) return;
  const std::string device = board.worker->Device();
  // The line break keeps the port's name and the device apart in the comparison.
  const std::string shown = board.worker->PortName() + "\n" + device;
  const auto now = Clock::now();
  if (!whatever && shown == board.attributesFor && board.attributesAt &&
      now - *board.attributesAt < std::chrono::minutes(1)) {
    return;
  }
  board.client->Publish(board.topics.Attributes(),
                        AttributesPayload(board.worker->PortName(), device, board.worker->LastAnswer()), true);
  board.attributesFor = shown;
  board.attributesAt = now;
}

// The order matters. The marker tells Home Assistant that the entities are moving, the device
// config then takes them over, and the empty retained message finally deletes the earlier config
// from the broker. Clearing first would remove the entities instead of moving them. Once cleared,
// the topics have nothing left to find at the next connect.
void MqttFrontEnd::Migrate(Board& board, const std::vector<std::string>& earlier) {
  for (const std::string& topic : earlier) board.client->Publish(topic, std::string(kMigrateDiscovery), true);
  PublishDeviceConfig(board);
  for (const std::string& topic : earlier) board.client->Publish(topic, "", true);
  Log(Level::Notice, board.worker->Name(), "moved " + std::to_string(earlier.size()) +
                                (earlier.size() == 1 ? " discovery config" : " discovery configs") +
                                " of the earlier kind (" + EarlierConfigFilter(options_.discovery, board.device.id) +
                                ") to the device config " + options_.discovery + "/device/" + board.device.id +
                                "/config");
}

void MqttFrontEnd::TakeEvents(Hub& hub, Board& board) {
  const std::string& name = board.worker->Name();
  std::size_t dropped = 0;
  // Collected over the whole batch, so that several relays' configs are moved in one go with one
  // new device config.
  std::vector<std::string> earlier;  // earlier discovery configs found
  for (MqttEvent& event : board.client->TakeEvents(dropped)) {
    switch (event.kind) {
      case MqttEvent::Kind::Connected:
        Log(Level::Notice, name, "connected to the broker " + BrokerName());
        board.brokerProblem.clear();
        // Set before PublishAll, because the functions it calls publish nothing while this is
        // false.
        board.connected = true;
        PublishAll(board);
        break;
      case MqttEvent::Kind::Disconnected:
        if (board.connected) {
          Log(Level::Warning, name, "lost the broker: " + event.reason + " (reconnecting)");
        } else if (event.reason != board.brokerProblem) {
          Log(Level::Warning, name, "cannot connect to the broker " + BrokerName() + ": " + event.reason + " (trying again)");
        }
        board.brokerProblem = event.reason;
        board.connected = false;
        break;
      case MqttEvent::Kind::SubscriptionRefused:
        // These two filters serve discovery alone, so their refusal neither takes the board
        // offline nor starts another attempt.
        if (!options_.discovery.empty() && (event.topic == DiscoveryStatusTopic(options_.discovery) ||
                                            event.topic == EarlierConfigFilter(options_.discovery, board.device.id))) {
          Log(Level::Error, name, "the broker refused the subscription to " + event.topic +
                        ": discovery goes on without it (the broker's access rules?)");
          break;
        }
        // Online but deaf would be worse than offline: nothing sent to the
        // set topics would reach the board. One back-off step for each round
        // of subscriptions.
        if (board.nextSubscribe == Clock::time_point::max()) {
          board.subscribeWait = board.subscribeBackOff;
          board.nextSubscribe = Clock::now() + board.subscribeWait;
          board.subscribeBackOff = std::min(board.subscribeBackOff * 2, kLongestBackOff);
        }
        Log(Level::Error, name, "the broker refused the subscription to " + event.topic +
                      ": commands cannot reach the board (the broker's access rules?); "
                      "trying again in " + std::to_string(board.subscribeWait.count()) + " s");
        // Entered before ShowOnline, which shows a board with any refused filter as offline.
        board.refusedFilters.insert(event.topic);
        ShowOnline(board);
        break;
      case MqttEvent::Kind::SubscriptionGranted:
        // Each connect grants the filters anew; only one that had been refused is worth a line.
        // The board is shown online again, if it is, when the last refused filter is gone.
        if (board.refusedFilters.erase(event.topic) > 0) {
          Log(Level::Info, name, "the broker granted the subscription to " + event.topic);
          if (board.refusedFilters.empty()) board.subscribeBackOff = kFirstBackOff;
          ShowOnline(board);
        }
        break;
      case MqttEvent::Kind::Message: {
        if (!options_.discovery.empty() && event.topic == DiscoveryStatusTopic(options_.discovery)) {
          // Home Assistant (re)started: the configs again, a moment later
          // (every device answering at once would flood it).
          if (event.payload == "online") {
            // Only the time is noted here. Turn makes the announcement, and a second "online"
            // before then moves it instead of adding another.
            board.announceAt =
                Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(random_));
          }
          break;
        }
        if (!options_.discovery.empty() && IsEarlierConfigTopic(options_.discovery, board.device.id, event.topic)) {
          // Migrate's own marker and empty messages come back through this same subscription, and
          // this check keeps them from starting a new move.
          if (IsEarlierConfig(event.payload)) earlier.push_back(event.topic);
          break;
        }
        std::string error;
        if (event.topic == board.topics.Heartbeat()) {
          // A retained one is no sign of life: the broker hands it out at
          // every connect.
          if (!event.retained) hub.Heartbeat(name);
          break;
        }
        // Checked before the commands, so a restore policy or pulse length does not reach the
        // command parsers.
        if (IsSettingTopic(board.topics, event.topic)) {
          TakeSetting(hub, board, event, error);
          break;
        }
        // Three parsers share the set topics: one for messages to the whole board, one for scenes
        // and groups by name, and one for the rest. Each returns nothing and fills error for a
        // message it cannot use.
        const bool wholeBoard = event.topic == board.topics.Set() || event.topic == board.topics.StateSet();
        const std::optional<Command> command =
            wholeBoard ? ParseBoardSetMessage(board.topics, event.topic, event.payload, board.worker->View().names, error)
            : IsNamedSetTopic(board.topics, event.topic)
                ? ParseNamedSetMessage(board.topics, event.topic, event.payload, board.worker->View(), error)
                : ParseSetMessage(board.topics, event.topic, event.payload, error);
        if (command && event.retained) {
          // Left on the broker, it comes again at every start and reconnect:
          // carried out, it would switch the board by itself each time.
          if (board.retainedTopicsTold.insert(event.topic).second) {
            Log(Level::Warning, name, "ignored a retained set message on " + event.topic +
                          " (it would switch the board at every start; clear it with: "
                          "mosquitto_pub -r -n -t '" + event.topic + "')");
          }
        } else if (command) {
          // Only hands the command over. No state is published here; that follows from the board's
          // answer, through Answered.
          hub.Submit({name, *command, {"MQTT message", "a later MQTT message", event.topic, history::Source::Mqtt, event.topic, "mqtt"}, nullptr});
        } else {
          Log(Level::Warning, name, "dropped a message: " + error);
        }
        break;
      }
    }
  }
  if (dropped > 0) Log(Level::Warning, name, std::to_string(dropped) + " messages dropped: too many waiting");
  // If the connection has gone meanwhile the move is left: the earlier configs are retained, so
  // the next subscription brings them again.
  if (!earlier.empty() && board.connected) Migrate(board, earlier);
}

// A setting from home automation: the board's restore policy or a pulse
// length, held until the service ends.
void MqttFrontEnd::TakeSetting(Hub& hub, Board& board, const MqttEvent& event, std::string& error) {
  const std::string& name = board.worker->Name();
  // A retained setting would undo later changes at each reconnect, so it is dropped like a
  // retained command.
  if (event.retained) {
    if (board.retainedTopicsTold.insert(event.topic).second) {
      Log(Level::Warning, name, "ignored a retained set message on " + event.topic + " (clear it with: mosquitto_pub -r -n -t '" +
                    event.topic + "')");
    }
    return;
  }
  // The board's configured pulses are passed along, so the parser can tell which relays have a
  // length to set.
  const std::optional<SettingChange> change =
      ParseSettingMessage(board.topics, event.topic, event.payload, board.worker->View().pulses, error);
  BoardWorker* worker = hub.Board(name);
  if (!change || worker == nullptr) return Log(Level::Warning, name, "dropped a message: " + error);
  // The topic goes along as the origin of the change.
  if (change->restore) worker->SetRestore(*change->restore, "MQTT " + event.topic);
  if (change->pulse) worker->SetPulseLength(change->relay, *change->pulse, "MQTT " + event.topic);
  // Sends the values now in force back on their retained topics, so home automation shows what the
  // board uses.
  PublishSettings(board);
}

void MqttFrontEnd::Stop() {
  for (Board& board : boards_) {
    // A connection stuck in a name lookup stays with its thread until exit.
    if (board.client && !board.client->Stop(kStopWaitMs)) static_cast<void>(board.client.release());
  }
}

}  // namespace serve::mqtt
