/*
 * Parses a comma-separated line definition into a Dcb, all or nothing. The text is split first and
 * must give exactly four fields, which are then checked one by one. Results gather in a copy of
 * the caller's Dcb, which replaces the original only after the last check has passed.
 */
#include "line_definition.h"

#include <string>
#include <string_view>
#include <vector>

namespace relay {
namespace {

// The views point into the caller's text, which must outlive them. Empty fields are kept, so
// "9600,,8,1" has four fields and fails on parity, while a trailing comma makes a fifth.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

bool ParseSpeed(std::string_view text, std::uint32_t& speed) {
  constexpr std::uint32_t kMaxSpeed = 4'000'000;
  // Seven digits are enough for the limit and keep the value at 9999999 or less, so the 32-bit sum
  // below cannot overflow.
  if (text.empty() || text.size() > 7) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > kMaxSpeed) return false;
  speed = value;
  return true;
}

bool ParseParity(std::string_view text, Parity& parity) {
  if (text.size() != 1) return false;
  switch (text[0]) {
    case 'N': case 'n': parity = Parity::None; return true;
    case 'O': case 'o': parity = Parity::Odd; return true;
    case 'E': case 'e': parity = Parity::Even; return true;
    case 'M': case 'm': parity = Parity::Mark; return true;
    case 'S': case 's': parity = Parity::Space; return true;
    default: return false;
  }
}

bool ParseStopBits(std::string_view text, StopBits& stop) {
  if (text == "1") {
    stop = StopBits::One;
  } else if (text == "1.5") {
    stop = StopBits::OneAndHalf;
  } else if (text == "2") {
    stop = StopBits::Two;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseLineDefinition(const char* definition, Dcb& dcb) {
  if (definition == nullptr) return false;
  const std::vector<std::string_view> fields = SplitFields(definition);
  if (fields.size() != 4) return false;
  // The parsers write straight into this copy, so a bad parity after a good speed does not reach
  // the caller.
  Dcb built = dcb;
  if (!ParseSpeed(fields[0], built.BaudRate) || !ParseParity(fields[1], built.parity) ||
      !ParseStopBits(fields[3], built.stopBits)) {
    return false;
  }
  // The length test must come first: an empty field has no character to look at.
  if (fields[2].size() != 1 || fields[2][0] < '5' || fields[2][0] > '8') return false;
  built.ByteSize = static_cast<std::uint8_t>(fields[2][0] - '0');
  built.fBinary = true;
  built.fOutX = built.fInX = built.fOutxCtsFlow = false;
  dcb = built;
  return true;
}

}  // namespace relay
