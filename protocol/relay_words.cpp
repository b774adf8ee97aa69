/*
 * Reads and writes relay numbers and four-digit hex states by strict rules, so that one spelling
 * means one thing wherever it is used. Text that does not fit gives nothing, not a partly read
 * value. The hex functions handle only the digits; which bit belongs to which relay is left to
 * DecodeRelayStates and EncodeRelayStates.
 */
#include "relay_words.h"

#include <algorithm>

namespace relay {
namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<int> ParseRelayNumber(std::string_view text) {
  // Two characters at most keep `number` below 100, so it cannot overflow. Refusing a leading zero
  // also refuses 0 itself.
  if (text.empty() || text.size() > 2 || text.front() == '0') return std::nullopt;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number > kRelayCount) return std::nullopt;
  return number;
}

std::optional<RelayStates> ParseHexStates(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; })) {
    return std::nullopt;
  }
  // The check above keeps HexDigit's -1 out of this sum. "8101" gives the bytes 0x81 (8 * 16 + 1)
  // and 0x01.
  return DecodeRelayStates(static_cast<std::uint8_t>(HexDigit(text[0]) * 16 + HexDigit(text[1])),
                           static_cast<std::uint8_t>(HexDigit(text[2]) * 16 + HexDigit(text[3])));
}

std::string HexStatesText(const RelayStates& states) {
  const std::array<std::uint8_t, 2> bytes = EncodeRelayStates(states);
  constexpr const char* kDigits = "0123456789ABCDEF";
  return {kDigits[bytes[0] >> 4], kDigits[bytes[0] & 15], kDigits[bytes[1] >> 4], kDigits[bytes[1] & 15]};
}

bool IsDevicePath(std::string_view port) {
#ifdef _WIN32
  static_cast<void>(port);
  return false;
#else
  return port.starts_with('/');
#endif
}

}  // namespace relay
