// The relay board's command language, sent over the serial link.
//
// Every command is lower-case printable ASCII ending in "//", with no start
// character, line end, length or checksum:
//   "NN+//"  switch relay NN on   (NN = 01..16, leading zero below 10)
//   "NN-//"  switch relay NN off
//   "on//"   all sixteen on
//   "off//"  all sixteen off
//   "ask//"  state query; the board answers two bytes: relays 1-8 in byte 0,
//            9-16 in byte 1, each from the most significant bit down
//            (relay 1 is 0x80 of byte 0, relay 16 is 0x01 of byte 1).
// Every command is followed by one read of up to 50 bytes that ends 20 ms
// after it began at the latest; only the state answer is ever looked at.
//
// This is the language alone, with no input or output: the link, the
// simulated board and the tools share it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline constexpr int kRelayCount = 16;
inline constexpr std::string_view kAllOnCommand = "on//";
inline constexpr std::string_view kAllOffCommand = "off//";
inline constexpr std::string_view kStateQuery = "ask//";

using RelayStates = std::array<bool, kRelayCount>;  // index 0 is relay 1

// "01" .. "16" for relay 1 .. 16.
std::string RelayCommandCode(int relay);
std::string RelayOnCommand(int relay);   // "05+//"
std::string RelayOffCommand(int relay);  // "05-//"
// The on ("05+//") or off ("05-//") command for a relay's command code.
std::string SwitchCommand(std::string_view commandCode, bool on);

// What a switching command does: relay 1-16, or 0 for all sixteen, on or
// off. Nothing for any other command (the query among them).
struct CommandEffect {
  int relay = 0;
  bool on = false;
};
std::optional<CommandEffect> EffectOf(std::string_view command);
// `states` as the board has them after `command`.
void ApplyEffect(RelayStates& states, std::string_view command);

// Where relay n (1..16) sits in the state answer.
constexpr int StatusByte(int relay) { return (relay - 1) / 8; }
constexpr std::uint8_t StatusMask(int relay) {
  return static_cast<std::uint8_t>(0x80u >> ((relay - 1) % 8));
}

// The sixteen states two answer bytes encode; any two bytes decode.
RelayStates DecodeRelayStates(std::uint8_t byte0, std::uint8_t byte1);
// "1000000100000001": relay 1 first.
std::string StatesText(const RelayStates& states);
// "1 8 16": the relays that are on, by number ("none" when none is).
std::string OnRelaysText(const RelayStates& states);

// The two answer bytes for sixteen states (the board's side).
std::array<std::uint8_t, 2> EncodeRelayStates(const RelayStates& states);

}  // namespace relay
