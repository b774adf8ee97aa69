// The topics and payloads of relayctl serve, and the reading of commands that
// arrive on them.
//
// For a board NAME under PREFIX:
//   PREFIX/NAME/relay/N       ON or OFF, retained: relay N (1-16) as the board
//                             last reported it
//   PREFIX/NAME/available     online or offline, retained (offline is also the
//                             connection's last will)
//   PREFIX/NAME/relay/N/set   ON, OFF or TOGGLE: switch relay N
//   PREFIX/NAME/all/set       ON or OFF: switch all sixteen
//   PREFIX/NAME/relay/N/pulse a length (500ms, 2s), or empty or PRESS for the
//                             relay's configured pulse: switch it on for
//                             that long
//   PREFIX/NAME/set           several relays in one request, as JSON:
//                             {"on": [3, "Pump"], "off": [5], "toggle": [2]}
//                             or {"state": "8101"} (several_request.h)
//   PREFIX/NAME/state/set     four hex digits as the board answers ("8101"):
//                             the whole board brought to those states
//   PREFIX/NAME/scene/S/set   PRESS (or empty): carry out the configured scene
//                             S (its name in any letter case)
//   PREFIX/NAME/group/G/set   ON or OFF: all relays of the configured group G
//   PREFIX/NAME/group/G       ON or OFF, retained: ON when all of G's relays
//                             are on
//   PREFIX/NAME/restore       leave, last or off, retained: what a power cut
//                             is answered with
//   PREFIX/NAME/restore/set   leave, last or off: that from now on (held
//                             until the service ends)
//   PREFIX/NAME/relay/N/pulse_length      the length of relay N's pulse in
//                             ms, retained (relays with a configured pulse)
//   PREFIX/NAME/relay/N/pulse_length/set  a length in ms, 10 to 3600000:
//                             relay N's pulse from now on (held until the
//                             service ends)
//   PREFIX/NAME/relay/N/next  a scheduled relay's next switch, retained, as
//                             JSON: {"at": "2026-12-17T16:05:00+01:00",
//                             "action": "on", "entry": 1}; {"at": null}
//                             when none is due within eight days
//   PREFIX/NAME/failsafe      armed or tripped, retained (boards with a
//                             failsafe)
//   PREFIX/NAME/heartbeat     any payload: a sign of life for a failsafe
//                             with when = "heartbeat"
//   PREFIX/NAME/event         what the board's rules did: a request refused
//                             or a relay switched off at its max_on, as JSON
//                             (EventPayload), not retained
// Payloads are taken in any letter case and nothing else: no blanks, no line
// end.
#pragma once

#include "board_names.h"
#include "board_rules.h"
#include "command.h"
#include "serve_options.h"
#include "several_request.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace serve::mqtt {

// A board's name is one topic level (board_names.h). A prefix is one or more
// such levels joined by '/'.
using relay::NameCharacter;
using relay::ValidBoardName;
bool ValidTopicPrefix(std::string_view prefix);

struct BoardTopics {
  std::string base;  // PREFIX/NAME

  std::string State(int relay) const;     // PREFIX/NAME/relay/N
  std::string Available() const;          // PREFIX/NAME/available
  std::string RelaySetFilter() const;     // PREFIX/NAME/relay/+/set
  std::string AllSet() const;             // PREFIX/NAME/all/set
  std::string RelaySet(int relay) const;  // PREFIX/NAME/relay/N/set
  std::string RelayPulseFilter() const;   // PREFIX/NAME/relay/+/pulse
  std::string RelayPulse(int relay) const;  // PREFIX/NAME/relay/N/pulse
  std::string Attributes() const;         // PREFIX/NAME/attributes
  std::string Set() const;                // PREFIX/NAME/set
  std::string StateSet() const;           // PREFIX/NAME/state/set
  std::string SceneSetFilter() const;     // PREFIX/NAME/scene/+/set
  std::string SceneSet(std::string_view scene) const;  // PREFIX/NAME/scene/S/set
  std::string GroupSetFilter() const;     // PREFIX/NAME/group/+/set
  std::string GroupSet(std::string_view group) const;  // PREFIX/NAME/group/G/set
  std::string Group(std::string_view group) const;     // PREFIX/NAME/group/G
  std::string Event() const;              // PREFIX/NAME/event
  std::string Restore() const;            // PREFIX/NAME/restore
  std::string RestoreSet() const;         // PREFIX/NAME/restore/set
  std::string PulseLength(int relay) const;  // PREFIX/NAME/relay/N/pulse_length
  std::string PulseLengthSetFilter() const;  // PREFIX/NAME/relay/+/pulse_length/set
  std::string RelayNext(int relay) const;    // PREFIX/NAME/relay/N/next
  std::string Failsafe() const;              // PREFIX/NAME/failsafe
  std::string Heartbeat() const;             // PREFIX/NAME/heartbeat
};

// The payload of PREFIX/NAME/relay/N/next.
std::string NextPayload(const std::optional<NextSwitch>& next);

// A board setting from home automation: the restore policy, or one relay's
// pulse length.
struct SettingChange {
  std::optional<RestorePolicy> restore;
  int relay = 0;  // with `pulse`
  std::optional<relay::Duration> pulse;
};
inline constexpr int kShortestPulseMs = 10;
inline constexpr int kLongestPulseMs = 3'600'000;
BoardTopics TopicsFor(std::string_view prefix, std::string_view name);

inline constexpr std::string_view kOnPayload = "ON";
inline constexpr std::string_view kOffPayload = "OFF";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// What a message on one of the board's set or pulse topics asks for, or nothing with
// `error` saying why it is dropped. The relay number is 1 to 16 in plain
// decimal ("5", not "05"); the payload at most a few characters.
std::optional<Command> ParseSetMessage(const BoardTopics& topics, std::string_view topic,
                                       std::string_view payload, std::string& error);

// The same for the board's whole-board topics (Set, StateSet), whose relays
// may go by their configured `names`; JSON of at most 4 KiB.
std::optional<Command> ParseBoardSetMessage(const BoardTopics& topics, std::string_view topic,
                                            std::string_view payload, const RelayNames& names, std::string& error);

// Whether `topic` is one of the settings' set topics; then the change, or
// nothing with `error`. `pulses`: the relays with a configured pulse (the
// others have no length to change).
bool IsSettingTopic(const BoardTopics& topics, std::string_view topic);
std::optional<SettingChange> ParseSettingMessage(const BoardTopics& topics, std::string_view topic,
                                                 std::string_view payload, const std::array<bool, relay::kRelayCount>& pulses,
                                                 std::string& error);

// The same for the scene and group topics: whether `topic` is one (false:
// the message is not for them); then the command, or nothing with `error`.
bool IsNamedSetTopic(const BoardTopics& topics, std::string_view topic);
std::optional<Command> ParseNamedSetMessage(const BoardTopics& topics, std::string_view topic,
                                            std::string_view payload, const BoardView& board, std::string& error);

}  // namespace serve::mqtt
