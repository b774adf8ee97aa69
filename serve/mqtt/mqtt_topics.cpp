/*
 * Builds a board's topic names from one base, PREFIX/NAME, and reads messages arriving on its set
 * topics back into a Command or a SettingChange. The readers keep no state: each settles the topic
 * first, then judges the payload, and on refusal returns nothing with the reason in `error`.
 * Messages have to be sorted before they are read: IsSettingTopic goes ahead of
 * ParseSettingMessage, and IsNamedSetTopic tells whether ParseNamedSetMessage applies. A
 * pulse_length/set topic also ends in /set, so ParseSetMessage would take "5/pulse_length" for its
 * relay number.
 */
#include "mqtt_topics.h"

#include "log_text.h"

#include "board_config.h"
#include "board_protocol.h"
#include "relay_words.h"

#include <algorithm>
#include <cctype>

namespace serve::mqtt {
namespace {
std::string Upper(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

bool ValidTopicPrefix(std::string_view prefix) {
  if (prefix.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = prefix.find('/', start);
    // At the last level `slash` is npos and substr cuts the huge count down to what is left.
    // "home/lab" is checked as "home", then "lab"; "home/" or "a//b" hands an empty level to
    // ValidBoardName.
    if (!ValidBoardName(prefix.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// RelaySet, RelayPulse, PulseLength and RelayNext grow from this topic, but the filters and the
// readers below spell out /relay/ themselves, so a change here has to be made there too.
std::string BoardTopics::State(int relay) const { return base + "/relay/" + std::to_string(relay); }
std::string BoardTopics::Available() const { return base + "/available"; }
// The + stands for exactly one topic level, so this filter does not cover
// relay/5/pulse_length/set, which has a filter of its own. Filters are for subscribing; MQTT
// forbids publishing to a topic with a wildcard.
std::string BoardTopics::RelaySetFilter() const { return base + "/relay/+/set"; }
std::string BoardTopics::AllSet() const { return base + "/all/set"; }
std::string BoardTopics::Set() const { return base + "/set"; }
std::string BoardTopics::StateSet() const { return base + "/state/set"; }
std::string BoardTopics::SceneSetFilter() const { return base + "/scene/+/set"; }
std::string BoardTopics::SceneSet(std::string_view scene) const { return base + "/scene/" + std::string(scene) + "/set"; }
std::string BoardTopics::GroupSetFilter() const { return base + "/group/+/set"; }
std::string BoardTopics::GroupSet(std::string_view group) const { return Group(group) + "/set"; }
std::string BoardTopics::Group(std::string_view group) const { return base + "/group/" + std::string(group); }
std::string BoardTopics::Event() const { return base + "/event"; }
std::string BoardTopics::Restore() const { return base + "/restore"; }
std::string BoardTopics::RestoreSet() const { return Restore() + "/set"; }
std::string BoardTopics::PulseLength(int relay) const { return State(relay) + "/pulse_length"; }
std::string BoardTopics::PulseLengthSetFilter() const { return base + "/relay/+/pulse_length/set"; }
std::string BoardTopics::RelayNext(int relay) const { return State(relay) + "/next"; }
std::string BoardTopics::Failsafe() const { return base + "/failsafe"; }
std::string BoardTopics::Heartbeat() const { return base + "/heartbeat"; }

std::string NextPayload(const std::optional<NextSwitch>& next) {
  if (!next) return R"({"at":null})";
  // `at` is put between the quotes as it is, so it must be text that needs no JSON escaping. The
  // entry goes in as a bare number.
  return R"({"at":")" + next->at + R"(","action":")" + (next->on ? "on" : "off") + R"(","entry":)" +
         std::to_string(next->entry) + "}";
}
std::string BoardTopics::RelaySet(int relay) const { return State(relay) + "/set"; }
std::string BoardTopics::RelayPulseFilter() const { return base + "/relay/+/pulse"; }
std::string BoardTopics::RelayPulse(int relay) const { return State(relay) + "/pulse"; }
std::string BoardTopics::Attributes() const { return base + "/attributes"; }

BoardTopics TopicsFor(std::string_view prefix, std::string_view name) {
  // The base carries no slash at its end because each topic method adds its own leading one.
  return {std::string(prefix) + "/" + std::string(name)};
}

std::optional<Command> ParseSetMessage(const BoardTopics& topics, std::string_view topic,
                                       std::string_view payload, std::string& error) {
  Command request;
  const std::string relayStart = topics.base + "/relay/";
  if (topic == topics.AllSet()) {
    request.all = true;
  } else if (topic.starts_with(relayStart) && (topic.ends_with("/set") || topic.ends_with("/pulse"))) {
    const bool pulse = topic.ends_with("/pulse");
    const std::size_t tail = pulse ? 6 : 4;
    // The slash ending `relayStart` can also be the one opening the tail: BASE/relay/set passes
    // both tests above, yet is one character shorter than start and tail together. Without this
    // check the length below would wrap around to a huge value.
    if (topic.size() < relayStart.size() + tail) {
      error = "not a topic of this board: " + Shown(topic);
      return std::nullopt;
    }
    const std::string_view number =
        topic.substr(relayStart.size(), topic.size() - relayStart.size() - tail);
    const std::optional<int> relay = relay::ParseRelayNumber(number);
    if (!relay) {
      error = "no relay " + Shown(number) + " (1 to 16)";
      return std::nullopt;
    }
    request.relay = *relay;
    if (pulse) {
      request.action = Command::Action::Pulse;
      // Returning without a length is what asks for the configured pulse. Pulse messages end
      // within this branch, so the ON, OFF and TOGGLE reading below is for the /set topics.
      if (payload.empty() || (payload.size() <= 8 && Upper(payload) == "PRESS")) return request;
      request.length = relay::ParseDuration(payload);
      if (!request.length || request.length->count() == 0) {
        error = "not a pulse length (500ms, 2s; empty or PRESS for the configured one): \"" +
                Shown(payload) + "\"";
        return std::nullopt;
      }
      return request;
    }
  } else {
    error = "not a topic of this board: " + Shown(topic);
    return std::nullopt;
  }
  // A payload over 8 bytes becomes "", which matches no action and falls through to the error, so
  // a large message is not copied just to be refused.
  const std::string action = payload.size() <= 8 ? Upper(payload) : std::string();
  if (action == "ON") {
    request.action = Command::Action::On;
  } else if (action == "OFF") {
    request.action = Command::Action::Off;
  } else if (action == "TOGGLE" && !request.all) {
    // TOGGLE is taken for a single relay but refused on all/set, and the error text names the
    // words allowed in each case.
    request.action = Command::Action::Toggle;
  } else {
    error = "not " + std::string(request.all ? "ON or OFF" : "ON, OFF or TOGGLE") + ": \"" +
            Shown(payload) + "\" (" + std::to_string(payload.size()) + " bytes)";
    return std::nullopt;
  }
  return request;
}

std::optional<Command> ParseBoardSetMessage(const BoardTopics& topics, std::string_view topic,
                                            std::string_view payload, const RelayNames& names, std::string& error) {
  if (topic == topics.StateSet()) {
    const std::optional<relay::RelayStates> states =
        payload.size() <= 8 ? relay::ParseHexStates(payload) : std::nullopt;
    if (!states) {
      // The message quotes at most 16 bytes of the payload; substr accepts a shorter one.
      error = "not four hex digits as the board answers (8101): \"" + Shown(payload.substr(0, 16)) + "\"";
      return std::nullopt;
    }
    Command command;
    command.action = Command::Action::Several;
    command.exact = *states;
    return command;
  }
  if (topic != topics.Set()) {
    error = "not a topic of this board: " + Shown(topic);
    return std::nullopt;
  }
  // Checked before parsing, so the size of the JSON is bounded: 4096 bytes still pass, 4097 do
  // not.
  if (payload.size() > 4096) {
    error = "a request over 4 KiB (" + std::to_string(payload.size()) + " bytes)";
    return std::nullopt;
  }
  bool unknownRelay = false;
  std::optional<Command> command = ParseSeveral(payload, names, error, unknownRelay);
  if (!command) error = "not a request for several relays: " + error;
  return command;
}

namespace {
// The name in PREFIX/NAME/KIND/name/set; "" when `topic` is not such a topic.
std::string_view NameIn(const BoardTopics& topics, std::string_view topic, std::string_view kind) {
  const std::string start = topics.base + "/" + std::string(kind) + "/";
  // The size test refuses an empty name and the case where start and tail share a slash. With base
  // home/b and kind scene, the start has 13 characters, so home/b/scene/night/set (22) leaves 22 -
  // 13 - 4 = 5: "night". The result points into `topic` and is valid as long as its text is.
  if (!topic.starts_with(start) || !topic.ends_with("/set") || topic.size() <= start.size() + 4) return {};
  const std::string_view name = topic.substr(start.size(), topic.size() - start.size() - 4);
  return name.find('/') == std::string_view::npos ? name : std::string_view();
}
}  // namespace

bool IsSettingTopic(const BoardTopics& topics, std::string_view topic) {
  const std::string relayStart = topics.base + "/relay/";
  // Just the two ends are compared; a missing or wrong relay number still counts as a setting
  // topic and is refused with a reason by ParseSettingMessage.
  return topic == topics.RestoreSet() || (topic.starts_with(relayStart) && topic.ends_with("/pulse_length/set"));
}

std::optional<SettingChange> ParseSettingMessage(const BoardTopics& topics, std::string_view topic,
                                                 std::string_view payload, const std::array<bool, relay::kRelayCount>& pulses,
                                                 std::string& error) {
  SettingChange change;
  if (topic == topics.RestoreSet()) {
    change.restore = payload.size() <= 8 ? RestorePolicyNamed(payload) : std::nullopt;
    if (!change.restore) error = "not leave, last or off: \"" + Shown(payload.substr(0, 16)) + "\"";
    return change.restore ? std::optional(change) : std::nullopt;
  }
  const std::string relayStart = topics.base + "/relay/";
  constexpr std::string_view kTail = "/pulse_length/set";
  // The tail is cut off by length without being compared again, which relies on IsSettingTopic
  // having accepted the topic. A topic too short to hold a number gives an empty one, refused
  // below.
  const std::string_view number = topic.size() > relayStart.size() + kTail.size()
                                      ? topic.substr(relayStart.size(), topic.size() - relayStart.size() - kTail.size())
                                      : std::string_view();
  const std::optional<int> relay = relay::ParseRelayNumber(number);
  if (!relay) {
    error = "no relay " + Shown(number) + " (1 to 16)";
    return std::nullopt;
  }
  // Relays count from 1 and the array from 0, so relay 16 is element 15; the number has to be
  // checked before this line.
  if (!pulses[static_cast<std::size_t>(*relay - 1)]) {
    error = "relay " + std::to_string(*relay) + " has no configured pulse";
    return std::nullopt;
  }
  // Seven digits are enough for the upper limit, 3600000, and keep stoi from overflowing or
  // throwing. Anything else, such as "2s" or "+250", becomes 0 and fails the range test below, so
  // one error serves both cases; "0000250" is read as 250.
  const bool digits = !payload.empty() && payload.size() <= 7 &&
                      payload.find_first_not_of("0123456789") == std::string_view::npos;
  const int ms = digits ? std::stoi(std::string(payload)) : 0;
  if (ms < kShortestPulseMs || ms > kLongestPulseMs) {
    error = "not a pulse length of " + std::to_string(kShortestPulseMs) + " to " + std::to_string(kLongestPulseMs) +
            " ms: \"" + Shown(payload.substr(0, 16)) + "\"";
    return std::nullopt;
  }
  change.relay = *relay;
  change.pulse = relay::Duration(ms);
  return change;
}

bool IsNamedSetTopic(const BoardTopics& topics, std::string_view topic) {
  return !NameIn(topics, topic, "scene").empty() || !NameIn(topics, topic, "group").empty();
}

std::optional<Command> ParseNamedSetMessage(const BoardTopics& topics, std::string_view topic,
                                            std::string_view payload, const BoardView& board, std::string& error) {
  // An overlong payload becomes "?" here and not "", because an empty payload means PRESS for a
  // scene and would carry it out.
  const std::string action = payload.size() <= 8 ? Upper(payload) : std::string("?");
  if (const std::string_view name = NameIn(topics, topic, "scene"); !name.empty()) {
    const relay::Scene* scene = relay::NamedIn(board.scenes, name);
    if (scene == nullptr) {
      // An unknown name is reported ahead of a bad payload, and both leave through the shared
      // return below.
      error = "no scene " + Shown(name);
    } else if (action != "" && action != "PRESS") {
      error = "not PRESS: \"" + Shown(payload.substr(0, 16)) + "\"";
    } else {
      return SceneCommand(*scene);
    }
    return std::nullopt;
  }
  if (const std::string_view name = NameIn(topics, topic, "group"); !name.empty()) {
    const relay::RelayGroup* group = relay::NamedIn(board.groups, name);
    if (group == nullptr) {
      error = "no group " + Shown(name);
    } else if (action != "ON" && action != "OFF") {
      error = "not ON or OFF: \"" + Shown(payload.substr(0, 16)) + "\"";
    } else {
      return GroupCommand(*group, action == "ON");
    }
    return std::nullopt;
  }
  error = "not a topic of this board: " + Shown(topic);
  return std::nullopt;
}

}  // namespace serve::mqtt
