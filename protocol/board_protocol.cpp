#include "board_protocol.h"

#include <algorithm>

namespace relay {

std::string RelayCommandCode(int relay) {
  return std::string{static_cast<char>('0' + relay / 10), static_cast<char>('0' + relay % 10)};
}

std::string SwitchCommand(std::string_view commandCode, bool on) {
  return std::string(commandCode) + (on ? "+//" : "-//");
}

std::string RelayOnCommand(int relay) { return SwitchCommand(RelayCommandCode(relay), true); }
std::string RelayOffCommand(int relay) { return SwitchCommand(RelayCommandCode(relay), false); }

std::optional<CommandEffect> EffectOf(std::string_view command) {
  if (command == kAllOnCommand || command == kAllOffCommand) return CommandEffect{0, command == kAllOnCommand};
  if (command.size() != 5 || !command.ends_with("//") || (command[2] != '+' && command[2] != '-')) {
    return std::nullopt;
  }
  if (command[0] < '0' || command[0] > '9' || command[1] < '0' || command[1] > '9') return std::nullopt;
  const int relay = (command[0] - '0') * 10 + (command[1] - '0');
  if (relay < 1 || relay > kRelayCount) return std::nullopt;
  return CommandEffect{relay, command[2] == '+'};
}

void ApplyEffect(RelayStates& states, std::string_view command) {
  const std::optional<CommandEffect> effect = EffectOf(command);
  if (!effect) return;
  if (effect->relay == 0) {
    states.fill(effect->on);
  } else {
    states[static_cast<std::size_t>(effect->relay - 1)] = effect->on;
  }
}

RelayStates DecodeRelayStates(std::uint8_t byte0, std::uint8_t byte1) {
  const std::array<std::uint8_t, 2> bytes{byte0, byte1};
  RelayStates states{};
  for (int relay = 1; relay <= kRelayCount; ++relay) {
    const auto index = static_cast<std::size_t>(StatusByte(relay));
    states[static_cast<std::size_t>(relay - 1)] = (bytes[index] & StatusMask(relay)) != 0;
  }
  return states;
}

std::string StatesText(const RelayStates& states) {
  std::string text;
  for (const bool on : states) text.push_back(on ? '1' : '0');
  return text;
}

std::string OnRelaysText(const RelayStates& states) {
  std::string text;
  for (int relay = 1; relay <= kRelayCount; ++relay) {
    if (!states[static_cast<std::size_t>(relay - 1)]) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(relay);
  }
  return text.empty() ? "none" : text;
}

std::array<std::uint8_t, 2> EncodeRelayStates(const RelayStates& states) {
  std::array<std::uint8_t, 2> bytes{};
  for (int relay = 1; relay <= kRelayCount; ++relay) {
    if (states[static_cast<std::size_t>(relay - 1)]) {
      bytes[static_cast<std::size_t>(StatusByte(relay))] |= StatusMask(relay);
    }
  }
  return bytes;
}

}  // namespace relay
