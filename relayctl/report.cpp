/*
 * Turns the outcome of a command into what the user and the shell see. One table gives each cause
 * its exit status and the ending of its stderr line; Report prints message, notes and states by
 * it, while UsageError serves callers that have no Outcome yet. Both return the status and leave
 * exiting to the caller.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace relayctl {
namespace {

struct CauseRow {
  Cause cause;
  int exitStatus;
  const char* ending;  // after the message
};

// Looked up by value, so the order is free except for the first row, which RowOf falls back on: a
// new Cause without a row would exit 0.
constexpr CauseRow kCauses[] = {
    {Cause::Done, 0, ""},
    {Cause::NoAnswer, 1, ""},
    {Cause::OtherState, 1, ""},
    {Cause::NotUnderstood, 1, ""},
    {Cause::Usage, 2, " (see relayctl --help)"},
    {Cause::NotKnown, 2, ""},
    {Cause::Configuration, 2, ""},
    {Cause::Refused, 2, "; nothing sent"},
    {Cause::Port, 3, ""},
    {Cause::Server, 3, ""},
};

const CauseRow& RowOf(Cause cause) {
  for (const CauseRow& row : kCauses) {
    if (row.cause == cause) return row;
  }
  return kCauses[0];  // every cause has its row
}

// Keys in the order written; a name that is not valid UTF-8 (a device path
// can be any bytes) is printed with replacement characters.
using Json = nlohmann::ordered_json;

// The replace handler matters: by default dump throws on bytes that are not UTF-8.
std::string BoardJson(const OutputBoard& board, const relay::RelayStates& states) {
  Json json = {{"port", board.port}, {"device", board.device}, {"relays", Json(states)}};
  if (board.names) json["names"] = Json(*board.names);
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void PrintStates(const CommandLine& options, const OutputBoard& board, const relay::RelayStates& states) {
  // --json is tested first, so it prints even with --quiet.
  if (options.json) {
    std::printf("%s\n", BoardJson(board, states).c_str());
  } else if (!options.quiet) {
    std::printf("%s  on: %s\n", relay::StatesText(states).c_str(), relay::OnRelaysText(states).c_str());
    // Without names the condition fails at once, so *board.names is never read when empty.
    for (int relay = 1; board.names && relay <= relay::kRelayCount; ++relay) {
      const std::size_t i = static_cast<std::size_t>(relay - 1);
      const std::string& name = (*board.names)[i];
      if (!name.empty()) std::printf("%2d %-3s  %s\n", relay, states[i] ? "on" : "off", name.c_str());
    }
  }
}

}  // namespace

int ExitStatus(Cause cause) { return RowOf(cause).exitStatus; }

// With `switchedOff` {4, 6}, the interlock {3, 4} and relay 3 on: "relay 4 switched off first: it
// is interlocked with relay 3; relay 6 switched off first".
std::string SwitchedOffFirstNote(const std::vector<int>& switchedOff, const relay::RelayStates& on,
                                 const std::vector<std::vector<int>>& interlocks) {
  std::string note;
  for (const int relay : switchedOff) {
    std::string with;
    for (const std::vector<int>& members : interlocks) {
      if (std::find(members.begin(), members.end(), relay) == members.end()) continue;
      for (const int other : members) {
        // Assigned, not appended: if several partners are on, the last one found is named.
        if (other != relay && on[static_cast<std::size_t>(other - 1)]) with = ": it is interlocked with relay " + std::to_string(other);
      }
    }
    note += (note.empty() ? "" : "; ") + std::string("relay ") + std::to_string(relay) + " switched off first" + with;
  }
  return note;
}

int Report(const CommandLine& options, const Outcome& outcome) {
  // The message is an error and ignores --quiet, unlike the two lines after it.
  if (!outcome.message.empty()) {
    std::fprintf(stderr, "relayctl: %s%s\n", outcome.message.c_str(), RowOf(outcome.cause).ending);
  }
  if (!outcome.note.empty() && !options.quiet) std::fprintf(stderr, "relayctl: %s\n", outcome.note.c_str());
  if (outcome.unverified && !options.quiet) std::fprintf(stderr, "relayctl: not verified (--no-verify)\n");
  if (outcome.states) PrintStates(options, outcome.board, *outcome.states);
  return ExitStatus(outcome.cause);
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "relayctl: %s%s\n", message.c_str(), RowOf(Cause::Usage).ending);
  return ExitStatus(Cause::Usage);
}

}  // namespace relayctl
