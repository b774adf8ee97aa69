// What a client sent, made safe to put in a log line: at most 40
// characters, anything but printable ASCII as '?', so that no escape
// sequence or line end from a client reaches a terminal or the journal.
#pragma once

#include <string>
#include <string_view>

namespace relayctl {

std::string Shown(std::string_view text);

}  // namespace relayctl
