// What boards are called: a board's name is letters, digits, '-' and '_', at
// most 64, so that it is one MQTT topic level and usable in an identifier as
// it is (no wildcard, no separator).
#pragma once

#include <string_view>

namespace relay {

// A letter, digit, '-' or '_': what names and identifiers are made of.
bool NameCharacter(char c);
bool ValidBoardName(std::string_view name);

}  // namespace relay
