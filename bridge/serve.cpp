#include "serve.h"

#include "bridge_topics.h"
#include "board_session.h"
#include "discovery.h"
#include "ending_signals.h"
#include "host_check.h"
#include "relay_arguments.h"
#include "service_notifier.h"
#include "mqtt_client.h"
#include "port_names.h"
#include "unique_fd.h"
#include "web_hub.h"
#include "web_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace relayctl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReopenEvery = std::chrono::seconds(1);
// Asking a silent board again, and subscribing again after a refusal.
constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(30);
constexpr int kStopWaitMs = 2000;
// Commands for a board that stopped answering wait for its next answer this
// long at most (a stall of a few hundred ms must not lose them; a board
// without power must not have them carried out minutes later). It is asked
// every kAskWhileWaiting meanwhile.
constexpr auto kSilentWait = std::chrono::seconds(5);
constexpr auto kAskWhileWaiting = std::chrono::milliseconds(300);
constexpr auto kVerifyAtLeastEvery = std::chrono::seconds(1);
// Commands waiting for one board at most: at the protocol's 50 commands a
// second (and a query a second), 64 take about 1.4 s, within the web's 2 s
// answer time; a longer queue would only carry out, late, what its callers
// have given up on. Beyond it a web command gets 503 with Retry-After, an
// MQTT message is dropped (said once for each burst).
constexpr std::size_t kMaxQueued = 64;
constexpr int kRetryAfterSeconds = 2;

// "2026-12-16T10:00:00Z"
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The whole of `path`, or its first line without its line end (LF or CR
// LF: a file written on Windows); nothing when it cannot be read.
std::optional<std::string> FileText(const std::string& path, bool firstLine) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  if (firstLine) {
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A secret's file that every user of the machine may read: said, as it
// should be mended (the service goes on: the file may be meant so).
void WarnIfOthersRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    std::fprintf(stderr, "relayctl serve: warning: every user of this machine can read the password in %s "
                         "(chmod o-r %s)\n", path.c_str(), path.c_str());
  }
}

void Log(const std::string& name, const std::string& text) {
  std::fprintf(stderr, "relayctl serve: %s: %s\n", name.c_str(), text.c_str());
}

std::string Hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// One board with its connection.
struct Served {
  std::string name;
  RestorePolicy restore = RestorePolicy::Leave;
  std::optional<relay::BoardSettings> settings;  // from the configuration file
  BoardTopics topics;
  std::unique_ptr<relay::BoardSession> board;
  std::unique_ptr<MqttClient> mqtt;
  bool connected = false;
  std::optional<relay::RelayStates> states;  // as the board last answered
  std::optional<relay::RelayStates> lastReported;  // what was last published
  // Since the board last answered: nothing, a silence, or an unplug; and
  // since when it is silent.
  enum class Away { No, Silent, Unplugged };
  Away away = Away::No;
  Clock::time_point silentSince{};
  Clock::time_point askedAt{};  // when the board was last asked
  bool Silent() const { return away == Away::Silent && board->Held(); }
  bool online = false;       // the board answers
  bool shownOnline = false;  // as last published
  std::set<std::string> refusedFilters;  // subscriptions the broker refused
  Clock::time_point nextSubscribe = Clock::time_point::max();
  std::chrono::seconds subscribeBackOff = kFirstBackOff;
  std::chrono::seconds subscribeWait{};  // until the next round of subscriptions
  // Commands waiting, from the broker or the web (which waits for an
  // answer); the web's answers waiting for the verifying query.
  struct Pending {
    SetRequest request;
    std::shared_ptr<std::promise<WebAnswer>> answer;  // nothing for the broker's
    std::shared_ptr<CommandClaim> claim;               // the same
    Clock::time_point queued;
  };
  std::deque<Pending> pending;
  // A web command carried out, waiting for the query that verifies it: the
  // relays as it asked for them, and its place in the order of changes.
  struct Awaiting {
    std::shared_ptr<std::promise<WebAnswer>> answer;
    std::vector<std::pair<int, bool>> asked;
    bool pulse = false;  // its own pulse's end is as asked
    std::uint64_t order = 0;
  };
  std::vector<Awaiting> awaiting;
  // What last switched each relay, for a command whose relay is found
  // otherwise when it is verified.
  struct Change {
    std::uint64_t order = 0;
    std::string by;  // "a later MQTT message", "its max_on", ...
    bool pulseEnded = false;
  };
  std::array<Change, relay::kRelayCount> lastChange;
  std::uint64_t changes = 0;
  std::size_t givenUp = 0;  // web commands dropped unexecuted since last said
  bool toldRefusing = false;  // that commands are dropped, said this silence
  std::size_t overflowed = 0;  // MQTT messages dropped on a full queue, not yet said
  bool unverified = false;  // commands sent since the board last answered
  std::string lastProblem;    // said once until it changes
  std::string brokerProblem;  // the same for the connection
  Clock::time_point nextReopen{};
  Clock::time_point nextPoll{};
  std::chrono::seconds askBackOff = kFirstBackOff;  // for a board that does not answer
  std::set<std::string> retainedTopicsTold;  // retained set messages named once each
  // Discovery: the board's id and its device config; when to announce it
  // again (after Home Assistant came back); the attributes last published.
  DeviceDescription device;
  Clock::time_point announceAt = Clock::time_point::max();
  std::string lastAnswer;  // "2026-12-16T10:00:00Z" when the board last answered
  std::optional<Clock::time_point> attributesAt;
  std::string attributesFor;  // the port and device they named

  void Problem(const std::string& text) {
    if (text != lastProblem) Log(name, text);
    lastProblem = text;
  }
  // Every web command waiting, answered with `status` and `why` (those sent
  // and waiting for their verification say so); the queue emptied.
  void DropPending(int status, const std::string& why) {
    for (const Pending& item : pending) {
      if (item.answer) item.answer->set_value({status, ErrorJson(why)});
    }
    pending.clear();
    // These went out: their callers must not take them for undone.
    AnswerAwaiting(status, ErrorJson("the command was sent, but not verified: " + why));
  }
  void AnswerAwaiting(int status, const std::string& body) {
    for (const Awaiting& waiting : awaiting) waiting.answer->set_value({status, body});
    awaiting.clear();
  }
  // The web commands verified by `answered`: 200 with the board where their
  // relays are as asked; otherwise 409 naming what switched them since, or
  // 503 when nothing did (the board did not carry the command out).
  void AnswerVerified(const relay::RelayStates& answered) {
    for (const Awaiting& waiting : awaiting) {
      WebAnswer answer{200, {}};
      for (const auto& [relay, on] : waiting.asked) {
        const std::size_t i = static_cast<std::size_t>(relay - 1);
        const Change& change = lastChange[i];
        const bool since = change.order > waiting.order;
        if (answered[i] == on || (waiting.pulse && since && change.pulseEnded)) continue;
        const std::string found = Relay(relay) + " is " + (on ? "off" : "on") + ", not " + (on ? "on" : "off") +
                                  " as asked: ";
        answer = since ? WebAnswer{409, ErrorJson(found + "switched since by " + change.by)}
                       : WebAnswer{503, ErrorJson(found + "the board did not carry the command out")};
        break;
      }
      if (answer.status == 200) answer.body = BoardViewJson(View());
      waiting.answer->set_value(answer);
    }
    awaiting.clear();
  }
  // The relays `commands` switched (the first `taken` of them), as switched
  // by `by`; the order of this change.
  std::uint64_t NoteChanges(const std::vector<std::string>& commands, std::size_t taken, const std::string& by,
                            bool pulseEnded = false) {
    ++changes;
    for (std::size_t c = 0; c < taken && c < commands.size(); ++c) {
      const std::optional<relay::CommandEffect> effect = relay::EffectOf(commands[c]);
      if (!effect) continue;
      for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
        if (effect->relay == 0 || effect->relay == relay) {
          lastChange[static_cast<std::size_t>(relay - 1)] = {changes, by, pulseEnded};
        }
      }
    }
    return changes;
  }
  // What the web sees: the states the board last answered while it answers.
  BoardView View() const {
    BoardView view;
    view.name = name;
    view.port = board->PortName();
    view.device = board->Device().empty() ? relay::ResolvedPath(board->MappedPath()) : board->Device();
    view.available = online;
    for (std::size_t i = 0; i < view.on.size(); ++i) {
      if (online && lastReported) view.on[i] = (*lastReported)[i];
      if (settings) {
        view.names[i] = settings->relays[i].name;
        view.pulses[i] = settings->relays[i].pulse.has_value();
      }
    }
    return view;
  }
  // "relay 5" or "relay 5 (Garage door)".
  std::string Relay(int relay) const {
    return "relay " + (settings ? settings->RelayText(relay) : std::to_string(relay));
  }
};

class Bridge {
 public:
  // `hub` (may be null) is the web side's, which the bridge keeps informed
  // and takes commands from.
  Bridge(const ServeOptions& options, std::vector<DeviceDescription> devices, int wakeFd, WebHub* hub)
      : options_(options), devices_(std::move(devices)), wakeFd_(wakeFd), hub_(hub) {}

  // Every board's view to the web side.
  void ShowViews() {
    if (hub_ == nullptr) return;
    for (const auto& s : boards_) hub_->Update(s->View());
  }

  bool Start(std::string& error);
  // Runs until a signal arrives on `signalFd`: true. False when waiting
  // itself failed (errno says why).
  bool Run(int signalFd);
  void Stop();

 private:
  void TakeEvents(Served& s);
  void PublishAll(Served& s);
  void PublishDeviceConfig(Served& s);
  void PublishAttributes(Served& s, bool whatever);
  // The earlier per-relay configs found on the broker, moved to the device
  // config as Home Assistant's migration asks: marked, replaced, cleared.
  void Migrate(Served& s, const std::vector<std::string>& earlier);
  void PublishStates(Served& s);
  void SetOnline(Served& s, bool online);
  void Refresh(Served& s);
  void RunOneCommand(Served& s);
  void VerifyIfDone(Served& s);
  void Lose(Served& s);
  // Commands from the web, into their boards' queues.
  void TakeWebCommands();
  // Pulses that ended and relays on for their max_on, switched off.
  void RunDue(Served& s);
  // A board back after it went away: as expected, or back from a power cut
  // and given the power-on policy. True when commands were sent.
  bool Restore(Served& s, const relay::AskResult& back);
  // Commands waiting for a silent board: dropped once their client gave up
  // or they waited kSilentWait.
  void PruneWaiting(Served& s);
  // A command into the board's queue, or refused at once for a board that
  // has been silent for kSilentWait.
  void Queue(Served& s, Served::Pending item);
  void TryOpen(Served& s);
  std::string BrokerName() const {
    return (options_.broker->tls ? "mqtts://" : "mqtt://") + options_.broker->host + ":" +
           std::to_string(options_.broker->port);
  }

  // "1 online, 0 offline; broker connected": for the service manager.
  std::string StatusLine() const;

  const ServeOptions& options_;
  std::vector<DeviceDescription> devices_;  // for discovery, one per board
  std::mt19937 random_{std::random_device{}()};
  int wakeFd_;
  WebHub* hub_;
  std::vector<std::unique_ptr<Served>> boards_;
  ServiceNotifier notifier_;
};

bool Bridge::Start(std::string& error) {
  std::string password;
  if (!options_.passwordFile.empty()) {
    const std::optional<std::string> line = FileText(options_.passwordFile, true);
    if (!line) {
      error = "cannot read the password file " + options_.passwordFile;
      return false;
    }
    password = *line;
    WarnIfOthersRead(options_.passwordFile);
  }
  const std::string host = Hostname();
  for (std::size_t b = 0; b < options_.boards.size(); ++b) {
    const BoardOption& option = options_.boards[b];
    auto s = std::make_unique<Served>();
    if (!options_.discovery.empty()) s->device = devices_[b];
    s->name = option.name;
    s->restore = option.restore;
    s->settings = option.settings;
    s->topics = TopicsFor(options_.prefix, option.name);
    s->board = std::make_unique<relay::BoardSession>(option.port);
    if (option.settings) s->board->SetRules(option.settings->Rules());
    MqttSettings settings;
    if (!options_.broker) {
      TryOpen(*s);
      boards_.push_back(std::move(s));
      continue;
    }
    settings.broker = *options_.broker;
    settings.clientId =
        (options_.clientId.empty() ? "relayctl-" + host : options_.clientId) + "-" + option.name;
    settings.username = options_.username;
    settings.password = password;
    settings.cafile = options_.cafile;
    settings.willTopic = s->topics.Available();
    settings.willPayload = kOffline;
    settings.subscriptions = {s->topics.RelaySetFilter(), s->topics.AllSet(), s->topics.RelayPulseFilter()};
    if (!options_.discovery.empty()) {
      settings.subscriptions.push_back(DiscoveryStatusTopic(options_.discovery));
      settings.subscriptions.push_back(EarlierConfigFilter(options_.discovery, s->device.id));
    }
    s->mqtt = std::make_unique<MqttClient>(std::move(settings), wakeFd_);
    TryOpen(*s);
    if (!s->mqtt->Start(error)) {
      error = option.name + ": " + error;
      return false;
    }
    boards_.push_back(std::move(s));
  }
  // Every board has been opened, or said why not.
  notifier_.Ready(StatusLine());
  return true;
}

void Bridge::TryOpen(Served& s) {
  s.nextReopen = Clock::now() + kReopenEvery;
  if (!s.board->Open()) {
    s.Problem(s.board->DescribeFailure() +
              " (trying again every second)");
    return;
  }
  s.lastProblem.clear();
  s.askBackOff = kFirstBackOff;
  Log(s.name, "holding " + s.board->Described());
  Refresh(s);
}

bool Bridge::Restore(Served& s, const relay::AskResult& back) {
  const std::string after = s.away == Served::Away::Unplugged ? "back after it went away" : "back after a silence";
  // A board seen for the first time in this run is never switched.
  if (!back.expected) return false;
  if (back.explained) {
    // A stall, a cable pulled and put back: the board kept its relays.
    Log(s.name, after + ": it holds the states expected (" + relay::OnRelaysText(back.states) +
                    " on); nothing switched");
    return false;
  }
  const std::string found =
      "found " + relay::OnRelaysText(back.states) + " on, expected " + relay::OnRelaysText(*back.expected) + " on";
  if (s.restore == RestorePolicy::Leave) {
    Log(s.name, after + " with states no command explains (" + found + "): a power cut; left as it is");
    return false;
  }
  const relay::ApplyResult applied =
      s.board->Apply(s.restore == RestorePolicy::Off ? relay::SwitchRequest::All(false)
                                                     : relay::SwitchRequest::Exact(*back.expected),
                     back.states);
  if (applied.refused()) {
    Log(s.name, after + " with states no command explains (" + found + "), not restored: " + applied.refusal);
    return false;
  }
  s.NoteChanges(applied.commands, applied.switched.sent, "the restore after a power cut");
  std::string sent;
  for (std::size_t i = 0; i < applied.switched.sent; ++i) sent += " " + applied.commands[i];
  Log(s.name, after + " with states no command explains (" + found + "): a power cut; " +
                  (s.restore == RestorePolicy::Off ? "switched all off"
                                                   : "restored to " + relay::OnRelaysText(*back.expected) + " on") +
                  " (sent" + sent + ")");
  return true;
}

void Bridge::Lose(Served& s) {
  s.DropPending(503, s.board->DescribeFailure());
  s.away = Served::Away::Unplugged;
  s.Problem(s.board->DescribeFailure() +
            " (trying again every second)");
  s.states.reset();
  SetOnline(s, false);
  s.nextReopen = Clock::now() + kReopenEvery;
}

void Bridge::SetOnline(Served& s, bool online) {
  // What the broker is told: a board whose commands cannot reach it is offline.
  const bool shown = online && s.refusedFilters.empty();
  if (s.connected && shown != s.shownOnline) {
    s.mqtt->Publish(s.topics.Available(), std::string(shown ? kOnline : kOffline), true);
  }
  s.online = online;
  s.shownOnline = shown;
}

void Bridge::PublishStates(Served& s) {
  if (!s.connected || !s.states) return;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    const bool on = (*s.states)[static_cast<std::size_t>(relay - 1)];
    s.mqtt->Publish(s.topics.State(relay), std::string(on ? kOnPayload : kOffPayload), true);
  }
}

// Everything retained, as after a (re)connect: the broker may have lost it.
void Bridge::PublishAll(Served& s) {
  PublishDeviceConfig(s);
  s.shownOnline = s.online && s.refusedFilters.empty();
  s.mqtt->Publish(s.topics.Available(), std::string(s.shownOnline ? kOnline : kOffline), true);
  PublishStates(s);
  PublishAttributes(s, true);
}

void Bridge::PublishDeviceConfig(Served& s) {
  if (options_.discovery.empty() || !s.connected) return;
  const RetainedMessage config = DeviceConfig(options_.discovery, s.topics, s.device);
  s.mqtt->Publish(config.topic, config.payload, true);
}

// After an answer: at most once a minute, unless the port or device changed
// (or `whatever`).
void Bridge::PublishAttributes(Served& s, bool whatever) {
  if (options_.discovery.empty() || !s.connected || s.lastAnswer.empty()) return;
  const std::string device = s.board->Device().empty() ? relay::ResolvedPath(s.board->MappedPath()) : s.board->Device();
  const std::string shown = s.board->PortName() + "\n" + device;
  const auto now = Clock::now();
  if (!whatever && shown == s.attributesFor && s.attributesAt && now - *s.attributesAt < std::chrono::minutes(1)) {
    return;
  }
  s.mqtt->Publish(s.topics.Attributes(), AttributesPayload(s.board->PortName(), device, s.lastAnswer), true);
  s.attributesFor = shown;
  s.attributesAt = now;
}

void Bridge::Migrate(Served& s, const std::vector<std::string>& earlier) {
  for (const std::string& topic : earlier) s.mqtt->Publish(topic, std::string(kMigrateDiscovery), true);
  PublishDeviceConfig(s);
  for (const std::string& topic : earlier) s.mqtt->Publish(topic, "", true);
  Log(s.name, "moved " + std::to_string(earlier.size()) + (earlier.size() == 1 ? " discovery config" : " discovery configs") +
                  " of the earlier kind (" +
                  EarlierConfigFilter(options_.discovery, s.device.id) + ") to the device config " +
                  options_.discovery + "/device/" + s.device.id + "/config");
}

// Asks the board and publishes what it says.
void Bridge::Refresh(Served& s) {
  const auto now = Clock::now();
  s.askedAt = now;
  s.nextPoll = options_.pollSeconds > 0 ? now + std::chrono::seconds(options_.pollSeconds) : Clock::time_point::max();
  relay::AskResult asked = s.board->Ask(2);
  // A board back after it went away: a power cut gets the power-on policy,
  // then the board is asked again for what it says now.
  if (asked.answered() && s.away != Served::Away::No && Restore(s, asked)) asked = s.board->Ask(2);
  if (!s.board->Held()) return Lose(s);
  if (!asked.answered()) {
    s.Problem(s.board->Described() + ": the board does not answer");
    if (s.away != Served::Away::Silent) s.silentSince = now;
    s.away = Served::Away::Silent;
    s.states.reset();
    SetOnline(s, false);
    // Commands carried out are verified when it answers again, unless it
    // stays silent.
    if (now - s.silentSince >= kSilentWait) {
      s.AnswerAwaiting(503, ErrorJson(s.board->Described() +
                                      ": the command was sent, but the board stopped answering: not verified"));
    }
    // Asked again on a back-off of its own, whatever --poll says: a board
    // powered up late, or a busy machine, must not stay offline. Commands
    // waiting for it have it asked sooner.
    s.nextPoll = std::min(s.nextPoll, now + (s.pending.empty() ? s.askBackOff : kAskWhileWaiting));
    s.askBackOff = std::min(s.askBackOff * 2, kLongestBackOff);
    return;
  }
  s.askBackOff = kFirstBackOff;
  if (!s.lastProblem.empty()) Log(s.name, "the board answers");
  s.lastProblem.clear();
  s.away = Served::Away::No;
  s.toldRefusing = false;
  s.states = asked.states;
  s.lastReported = asked.states;
  s.lastAnswer = UtcNow();
  SetOnline(s, true);
  PublishStates(s);
  PublishAttributes(s, false);
  s.AnswerVerified(asked.states);
}

void Bridge::PruneWaiting(Served& s) {
  const auto now = Clock::now();
  std::size_t expired = 0;
  std::erase_if(s.pending, [&](const Served::Pending& item) {
    if (item.claim && item.claim->GivenUp()) {
      ++s.givenUp;
      return true;
    }
    if (now - item.queued < kSilentWait) return false;
    if (item.answer) item.answer->set_value({503, ErrorJson(s.board->Described() + ": the board does not answer")});
    ++expired;
    return true;
  });
  if (expired > 0) {
    Log(s.name, std::to_string(expired) + (expired == 1 ? " command" : " commands") +
                    " dropped unexecuted: the board has not answered for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSilentWait).count()) + " s");
  }
}

void Bridge::TakeEvents(Served& s) {
  std::size_t dropped = 0;
  std::vector<std::string> earlier;  // earlier discovery configs found
  if (!s.mqtt) return;
  for (MqttEvent& event : s.mqtt->TakeEvents(dropped)) {
    switch (event.kind) {
      case MqttEvent::Kind::Connected:
        Log(s.name, "connected to the broker " + BrokerName());
        s.brokerProblem.clear();
        s.connected = true;
        PublishAll(s);
        break;
      case MqttEvent::Kind::Disconnected:
        if (s.connected) {
          Log(s.name, "lost the broker: " + event.reason + " (reconnecting)");
        } else if (event.reason != s.brokerProblem) {
          Log(s.name, "cannot connect to the broker " + BrokerName() + ": " + event.reason +
                          " (trying again)");
        }
        s.brokerProblem = event.reason;
        s.connected = false;
        break;
      case MqttEvent::Kind::SubscriptionRefused:
        if (!options_.discovery.empty() && (event.topic == DiscoveryStatusTopic(options_.discovery) ||
                                            event.topic == EarlierConfigFilter(options_.discovery, s.device.id))) {
          Log(s.name, "the broker refused the subscription to " + event.topic +
                          ": discovery goes on without it (the broker's access rules?)");
          break;
        }
        // Online but deaf would be worse than offline: nothing sent to the
        // set topics would reach the board.
        // One back-off step for each round of subscriptions.
        if (s.nextSubscribe == Clock::time_point::max()) {
          s.subscribeWait = s.subscribeBackOff;
          s.nextSubscribe = Clock::now() + s.subscribeWait;
          s.subscribeBackOff = std::min(s.subscribeBackOff * 2, kLongestBackOff);
        }
        Log(s.name, "the broker refused the subscription to " + event.topic +
                        ": commands cannot reach the board (the broker's access rules?); "
                        "trying again in " + std::to_string(s.subscribeWait.count()) + " s");
        s.refusedFilters.insert(event.topic);
        SetOnline(s, s.online);
        break;
      case MqttEvent::Kind::SubscriptionGranted:
        if (s.refusedFilters.erase(event.topic) > 0) {
          Log(s.name, "the broker granted the subscription to " + event.topic);
          if (s.refusedFilters.empty()) s.subscribeBackOff = kFirstBackOff;
          SetOnline(s, s.online);
        }
        break;
      case MqttEvent::Kind::Message: {
        if (!options_.discovery.empty() && event.topic == DiscoveryStatusTopic(options_.discovery)) {
          // Home Assistant (re)started: the configs again, a moment later
          // (every device answering at once would flood it).
          if (event.payload == "online") {
            s.announceAt = Clock::now() + std::chrono::milliseconds(
                                              std::uniform_int_distribution<int>(1000, 5000)(random_));
          }
          break;
        }
        if (!options_.discovery.empty() && IsEarlierConfigTopic(options_.discovery, s.device.id, event.topic)) {
          if (IsEarlierConfig(event.payload)) earlier.push_back(event.topic);
          break;
        }
        std::string error;
        const std::optional<SetRequest> request =
            ParseSetMessage(s.topics, event.topic, event.payload, error);
        if (request && event.retained) {
          // Left on the broker, it comes again at every start and reconnect:
          // carried out, it would switch the board by itself each time.
          if (s.retainedTopicsTold.insert(event.topic).second) {
            Log(s.name, "ignored a retained set message on " + event.topic +
                            " (it would switch the board at every start; clear it with: "
                            "mosquitto_pub -r -n -t '" + event.topic + "')");
          }
        } else if (request) {
          Queue(s, {*request, nullptr, nullptr, Clock::now()});
        } else {
          Log(s.name, "dropped a message: " + error);
        }
        break;
      }
    }
  }
  if (dropped > 0) Log(s.name, std::to_string(dropped) + " messages dropped: too many waiting");
  if (!earlier.empty() && s.connected) Migrate(s, earlier);
}

// The board's next waiting command; once its queue is empty (or a second
// after the last query), the one query that verifies the run of commands
// since the last. Boards take turns, one command each, so that a long queue
// for one board holds no other back.
void Bridge::RunOneCommand(Served& s) {
  if (!s.board->Held()) {
    s.Problem(std::to_string(s.pending.size()) + " commands dropped: the board is not there");
    s.DropPending(503, s.board->Described() + ": the board is not there");
    s.unverified = false;
    return;
  }
  const Served::Pending item = s.pending.front();
  s.pending.pop_front();
  // A web command whose client stopped waiting is never carried out: it was
  // told "not done".
  if (item.claim && !item.claim->Take()) {
    ++s.givenUp;
    return VerifyIfDone(s);
  }
  const SetRequest& request = item.request;
  const auto answer = [&item](int status, const std::string& why) {
    if (item.answer) item.answer->set_value({status, ErrorJson(why)});
  };
  using Action = SetRequest::Action;
  relay::ApplyResult applied;
  // The state asked for (a toggle's is found below).
  bool on = request.action != Action::Off;
  if (request.action == Action::Pulse) {
    const auto length =
        request.length ? request.length : s.board->Rules().pulse[static_cast<std::size_t>(request.relay - 1)];
    if (!length) {
      Log(s.name, "dropped a pulse of " + s.Relay(request.relay) +
                      ": give a length (500ms), or set its pulse in the configuration");
      answer(400, s.Relay(request.relay) + " has no configured pulse: give a duration");
      return VerifyIfDone(s);
    }
    applied = s.board->StartPulse(request.relay, *length);
  } else if (request.all) {
    applied = s.board->Apply(relay::SwitchRequest::All(on));
  } else {
    // What the board holds now: its last answer and the commands since.
    std::optional<relay::RelayStates> holds = s.board->Expected();
    if (request.action == Action::Toggle) {
      // Toggling needs to know where the relay stands.
      if (!holds) {
        const relay::AskResult asked = s.board->Ask(2);
        if (asked.answered()) holds = asked.states;
      }
      if (!s.board->Held()) {
        answer(503, s.board->DescribeFailure());
        return Lose(s);
      }
      if (!holds) {
        Log(s.name, "dropped a toggle of " + s.Relay(request.relay) + ": the board's states are not known");
        answer(503, s.board->Described() + ": the board did not answer, so its states are not known");
        return VerifyIfDone(s);
      }
      on = !(*holds)[static_cast<std::size_t>(request.relay - 1)];
    }
    applied = s.board->Apply(relay::SwitchRequest::Relay(request.relay, on), holds);
  }
  if (applied.refused()) {
    Log(s.name, "dropped " + (request.all ? std::string("all/set ON") : "a command for " + s.Relay(request.relay)) +
                    ": " + applied.refusal);
    answer(409, applied.refusal);
    return VerifyIfDone(s);
  }
  // Gone under the command (taken or not): the rest is dropped, the board
  // shown offline.
  if (!s.board->Held()) {
    answer(503, (applied.switched.sent > 0 ? "the command was sent, but not verified: " : "") +
                    s.board->DescribeFailure());
    s.unverified = false;
    return Lose(s);
  }
  const std::uint64_t order = s.NoteChanges(applied.commands, applied.switched.sent,
                                           item.answer ? "a later web request" : "a later MQTT message");
  if (applied.switched.sent > 0) s.unverified = true;
  if (!applied.switched.complete) {
    const std::string why = s.board->Described() + ": the port did not take " + applied.commands[applied.switched.sent];
    Log(s.name, why);
    answer(503, why);
  } else if (item.answer) {
    // Answered by the query that verifies the run this command is in (also
    // when the plan was empty, so the query comes all the same).
    Served::Awaiting waiting{item.answer, {}, request.action == Action::Pulse, order};
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      if (request.all || relay == request.relay) {
        waiting.asked.emplace_back(relay, on);
      }
    }
    s.awaiting.push_back(std::move(waiting));
    s.unverified = true;
  }
  VerifyIfDone(s);
}

void Bridge::RunDue(Served& s) {
  for (const relay::Expiry& expiry : s.board->RunDue()) {
    const std::string relay = s.Relay(expiry.relay);
    if (expiry.why == relay::Expiry::Why::MaxOn) {
      Log(s.name, relay + " switched off: on for its max_on (" + std::to_string(expiry.onFor.count()) + " ms)" +
                      (expiry.sent ? "" : "; the port did not take the command"));
    } else if (!expiry.sent) {
      Log(s.name, "the pulse of " + relay + " ended, but the port did not take the off command");
    }
    const bool pulse = expiry.why == relay::Expiry::Why::PulseEnded;
    s.NoteChanges({relay::RelayOffCommand(expiry.relay)}, expiry.sent ? 1 : 0,
                  pulse ? "the end of its pulse" : "its max_on", pulse);
    s.unverified = true;
  }
  if (!s.board->Held()) {
    s.unverified = false;
    return Lose(s);
  }
  VerifyIfDone(s);
}

void Bridge::VerifyIfDone(Served& s) {
  // A queue that never empties still has the board asked once a second, so
  // that its callers get verified answers and the broker the states.
  if (!s.unverified || (!s.pending.empty() && Clock::now() - s.askedAt < kVerifyAtLeastEvery)) return;
  s.unverified = false;
  Refresh(s);
}

bool Bridge::Run(int signalFd) {
  std::vector<pollfd> waits;
  for (;;) {
    waits.clear();
    waits.push_back({signalFd, POLLIN, 0});
    waits.push_back({wakeFd_, POLLIN, 0});
    auto wakeUp = Clock::time_point::max();
    for (const auto& s : boards_) {
      waits.push_back({s->board->EventDescriptor(), POLLIN, 0});
      wakeUp = std::min(wakeUp, s->board->Held() ? s->nextPoll : s->nextReopen);
      if (const auto due = s->board->NextDeadline()) wakeUp = std::min(wakeUp, *due);
      wakeUp = std::min(wakeUp, s->announceAt);
      if (!s->refusedFilters.empty()) wakeUp = std::min(wakeUp, s->nextSubscribe);
    }
    // Commands for a silent board wait for its next answer, asked for
    // every kAskWhileWaiting.
    bool commandsWaiting = false;
    for (const auto& s : boards_) {
      if (s->pending.empty()) continue;
      if (s->Silent()) {
        wakeUp = std::min(wakeUp, s->nextPoll);
      } else {
        commandsWaiting = true;
      }
    }
    if (notifier_.PingEvery()) wakeUp = std::min(wakeUp, Clock::now() + *notifier_.PingEvery());
    int timeoutMs = -1;
    if (commandsWaiting) {
      timeoutMs = 0;
    } else if (wakeUp != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeUp - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(waits.data(), waits.size(), timeoutMs) < 0 && errno != EINTR) return false;
    notifier_.KeepAlive();
    if ((waits[0].revents & POLLIN) != 0) return true;
    if ((waits[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    TakeWebCommands();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < boards_.size(); ++i) {
      Served& s = *boards_[i];
      if (waits[i + 2].revents != 0 && s.board->CheckLost()) Lose(s);
      TakeEvents(s);
      if (!s.board->Held() && now >= s.nextReopen) TryOpen(s);
      if (!s.refusedFilters.empty() && s.connected && now >= s.nextSubscribe) {
        s.nextSubscribe = Clock::time_point::max();
        s.mqtt->Resubscribe();
      }
      if (const auto due = s.board->NextDeadline(); due && Clock::now() >= *due) RunDue(s);
      if (now >= s.announceAt) {
        s.announceAt = Clock::time_point::max();
        PublishDeviceConfig(s);
        PublishStates(s);
        PublishAttributes(s, true);
      }
      if (s.Silent() && !s.pending.empty()) PruneWaiting(s);
      if (s.board->Held() && now >= s.nextPoll && (s.pending.empty() || s.Silent())) Refresh(s);
      if (s.overflowed > 0 && s.pending.size() < kMaxQueued / 2) {
        Log(s.name, std::to_string(s.overflowed) + (s.overflowed == 1 ? " MQTT message" : " MQTT messages") +
                        " dropped: " + std::to_string(kMaxQueued) + " commands were waiting for the board");
        s.overflowed = 0;
      }
      if (s.givenUp > 0 && s.pending.empty()) {
        Log(s.name, std::to_string(s.givenUp) + (s.givenUp == 1 ? " web command" : " web commands") +
                        " dropped unexecuted: the client had stopped waiting");
        s.givenUp = 0;
      }
    }
    // One turn: a command for each board that has some waiting. Signals,
    // messages, unplugs and polls are looked at again before the next.
    for (const auto& s : boards_) {
      if (!s->pending.empty() && !s->Silent()) RunOneCommand(*s);
    }
    ShowViews();
    notifier_.Status(StatusLine());
  }
}

void Bridge::Queue(Served& s, Served::Pending item) {
  // A board silent for a while takes nothing more until it answers.
  if (s.Silent() && Clock::now() - s.silentSince >= kSilentWait) {
    const std::string why = s.board->Described() + ": the board does not answer";
    if (item.answer) {
      item.answer->set_value({503, ErrorJson(why)});
    } else if (!s.toldRefusing) {
      Log(s.name, "commands are dropped until the board answers again: " + why);
    }
    s.toldRefusing = true;
    return;
  }
  if (s.pending.size() >= kMaxQueued) {
    if (item.answer) {
      item.answer->set_value({503,
                              ErrorJson(std::to_string(kMaxQueued) + " commands wait for " + s.name +
                                        " already: try again in " + std::to_string(kRetryAfterSeconds) + " s"),
                              kRetryAfterSeconds});
    } else {
      ++s.overflowed;
    }
    return;
  }
  if (s.Silent()) s.nextPoll = std::min(s.nextPoll, s.askedAt + kAskWhileWaiting);
  s.pending.push_back(std::move(item));
}

void Bridge::TakeWebCommands() {
  if (hub_ == nullptr) return;
  for (auto& command : hub_->TakeCommands()) {
    const auto s = std::find_if(boards_.begin(), boards_.end(), [&](const auto& b) { return b->name == command->board; });
    if (s == boards_.end()) {
      command->answer.set_value({404, ErrorJson("no board " + command->board)});
      continue;
    }
    Queue(**s, {command->request, std::make_shared<std::promise<WebAnswer>>(std::move(command->answer)),
                command->claim, Clock::now()});
  }
}

std::string Bridge::StatusLine() const {
  const auto online = std::count_if(boards_.begin(), boards_.end(), [](const auto& s) { return s->online; });
  const bool connected =
      std::all_of(boards_.begin(), boards_.end(), [](const auto& s) { return s->connected; });
  return BridgeStatus(static_cast<int>(online), static_cast<int>(boards_.size()) - static_cast<int>(online),
                      connected);
}

void Bridge::Stop() {
  for (const auto& s : boards_) {
    // A pulse never outlives the bridge.
    for (const relay::Expiry& ended : s->board->EndPulses()) {
      Log(s->name, "the pulse of " + s->Relay(ended.relay) + " cut short: the bridge ends" +
                       (ended.sent ? "" : "; the port did not take the off command"));
    }
    if (s->connected) s->mqtt->Publish(s->topics.Available(), std::string(kOffline), true);
    s->board->Close();
  }
  for (const auto& s : boards_) {
    // A connection stuck in a name lookup stays with its thread until exit.
    if (s->mqtt && !s->mqtt->Stop(kStopWaitMs)) static_cast<void>(s->mqtt.release());
  }
}

}  // namespace

// The boards' discovery descriptions: ids (two boards with one id: nothing,
// with `error` naming both), names, pulses, serial numbers; each id that can
// change said once.
std::optional<std::vector<DeviceDescription>> DescribeDevices(const ServeOptions& options, std::string& error) {
  std::vector<DeviceDescription> devices;
  const std::string configPath = options.config.empty() ? relay::DefaultConfigurationPath() : options.config;
  for (const BoardOption& board : options.boards) {
    const std::string mapped = relay::BoardSession(board.port).MappedPath();
    const StableId id = StableDeviceId(board.settings ? board.settings->id : "", mapped);
    for (std::size_t other = 0; other < devices.size(); ++other) {
      if (devices[other].id == id.id) {
        error = "the boards " + devices[other].boardName + " and " + board.name + " have one home-automation id, " +
                id.id + ": give them ids of their own (id = \"...\" in " + configPath + ")";
        return std::nullopt;
      }
    }
    if (const std::string notice = IdNotice(board.name, id, configPath); !notice.empty()) Log(board.name, notice);
    DeviceDescription& device = devices.emplace_back();
    device.id = id.id;
    device.boardName = board.name;
    device.serialNumber = AdapterSerialNumber(relay::ResolvedPath(mapped));
    for (std::size_t i = 0; board.settings && i < device.relayNames.size(); ++i) {
      device.relayNames[i] = board.settings->relays[i].name;
      device.pulses[i] = board.settings->relays[i].pulse.has_value();
    }
  }
  return devices;
}


// The web server's settings from the command line: the password's and the
// certificate's files read.
std::optional<WebServerSettings> WebSettings(const ServeOptions& options, std::string& error) {
  WebServerSettings settings;
  settings.address = *options.http;
  settings.user = options.httpUser;
  settings.hostNames = options.httpHosts;
  // Beyond loopback, this machine's own name (and its mDNS name) too.
  if (!options.http->loopback) {
    if (const auto own = HostName(Hostname())) {
      settings.hostNames.push_back(*own);
      if (own->find('.') == std::string::npos) settings.hostNames.push_back(*own + ".local");
    }
  }
  if (!options.httpPasswordFile.empty()) {
    const auto password = FileText(options.httpPasswordFile, true);
    if (!password || password->empty()) {
      error = "cannot read a password from " + options.httpPasswordFile;
      return std::nullopt;
    }
    settings.password = *password;
    WarnIfOthersRead(options.httpPasswordFile);
    if (options.httpCert.empty() && !options.http->loopback) {
      std::fprintf(stderr, "relayctl serve: warning: the login goes over plain HTTP: anyone on the way can read "
                           "the password (serve HTTPS with --http-cert and --http-key)\n");
    }
  }
  if (!options.httpCert.empty()) {
    const auto cert = FileText(options.httpCert, false);
    const auto key = FileText(options.httpKey, false);
    if (!cert || !key) {
      error = "cannot read " + (cert ? options.httpKey : options.httpCert);
      return std::nullopt;
    }
    settings.certPem = *cert;
    settings.keyPem = *key;
  }
  return settings;
}

int Serve(const ServeOptions& options) {
  const sigset_t ending = relay::EndingSignals();
  const relay::UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  const relay::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals.valid() || !wake.valid()) {
    std::fprintf(stderr, "relayctl serve: cannot wait for signals: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<DeviceDescription> devices;
  if (!options.discovery.empty()) {
    std::string error;
    auto described = DescribeDevices(options, error);
    if (!described) {
      std::fprintf(stderr, "relayctl serve: %s\n", error.c_str());
      return 2;
    }
    devices = std::move(*described);
  }
  std::unique_ptr<WebHub> hub;
  std::unique_ptr<WebServer> web;
  if (options.http) {
    std::string error;
    std::optional<WebServerSettings> settings = WebSettings(options, error);
    if (!settings) {
      std::fprintf(stderr, "relayctl serve: %s\n", error.c_str());
      return 3;
    }
    hub = std::make_unique<WebHub>(wake.get());
    web = std::make_unique<WebServer>(std::move(*settings), *hub);
  }
  Bridge bridge(options, std::move(devices), wake.get(), hub.get());
  std::string error;
  if (!bridge.Start(error)) {
    std::fprintf(stderr, "relayctl serve: %s\n", error.c_str());
    bridge.Stop();
    return 3;
  }
  bridge.ShowViews();
  if (web && !web->Start(error)) {
    std::fprintf(stderr, "relayctl serve: %s\n", error.c_str());
    bridge.Stop();
    return 3;
  }
  const bool ran = bridge.Run(signals.get());
  const int why = errno;
  // The web first: its requests are answered or time out before the
  // boards go.
  if (web) web->Stop();
  bridge.Stop();
  if (!ran) {
    std::fprintf(stderr, "relayctl serve: cannot wait for the boards and the broker: %s\n", std::strerror(why));
    return 1;
  }
  return 0;
}

}  // namespace relayctl
