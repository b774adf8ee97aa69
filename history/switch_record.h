// One change of a board's relays, or one request refused: what the history
// keeps, the metrics count and the journal says. The worker hands it to its
// listeners before the change's answer goes out (the MQTT state, the HTTP
// reply), so a change that has been reported has been recorded.
#pragma once

#include "board_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace history {

// Where a change or a refusal came from: a front-end's command (mqtt, web,
// socket, schedule, failsafe), or what the service did by itself.
enum class Source { Mqtt, Web, Socket, Schedule, Failsafe, PulseEnd, MaxOn, Restore, Interlock };
// What came of it.
enum class Result {
  Done,         // carried out and verified
  Refused,      // a rule refused it: nothing sent
  Forbidden,    // its sender may not switch a relay it would: nothing sent
  Invalid,      // it could not be carried out as given
  NotVerified,  // sent, but no answer verified it (`reason` says why)
};

// Their words, as the history's columns, JSON, MQTT, the journal and the
// metrics write them ("pulse-end", "not-verified"): switch_words.cpp's
// tables, the only place they are spelled.
const char* SourceWord(Source source);
const char* ResultWord(Result result);
// The source or result a word names; nothing for any other word. (A word a
// later version adds comes with a new schema version, which this one
// refuses to read.)
std::optional<Source> SourceNamed(std::string_view word);
std::optional<Result> ResultNamed(std::string_view word);

struct SwitchRecord {
  std::int64_t timeMs = 0;  // UTC, in ms since 1970: when it was carried out or refused
  std::string board;
  std::string action;       // "relay 5 on", as the log says it
  std::vector<int> relays;  // the relays it asked for (a rule's, restore's or time limit's: those it switched)
  // The relays its commands switched on and off (by the states the board was
  // expected to hold when they went out): what wears the contacts.
  std::vector<int> switchedOn;
  std::vector<int> switchedOff;
  // As the board last answered before it, and as it answered the query that
  // verified it; nothing when not known, or not verified.
  std::optional<relay::RelayStates> before;
  std::optional<relay::RelayStates> after;
  Source source = Source::Mqtt;
  // Who or what, for its source: the MQTT topic; "user U from ADDRESS";
  // "uid 1000 (relayctl, pid 4242)"; what a rule, restore or pulse acted on.
  std::string detail;
  Result result = Result::Done;
  std::string reason;
  // From its arrival to its record, for commands from a front-end; nothing
  // for what the service did by itself.
  std::optional<double> seconds;
};

}  // namespace history
