// Devices the link never opens, whatever a port name maps to: they belong to
// the system, not to a relay board.
//
// Forbidden are the kernel's active consoles (as /sys/class/tty/console/active
// lists them, matched by device number, so a link to one under another name
// counts too), /dev/console, /dev/tty, the virtual consoles, and
// pseudo-terminal masters (/dev/ptmx, /dev/pts/ptmx and the master devices).
// Opening any of them is already too much: a master open makes a new
// terminal, and a console may be where the system asks for a login.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The device names in a console list such as "tty0 ttyS0\n": words of
// letters, digits, '-', '_' and '.', at most 32 of them; anything else in a
// word (a '/' above all) drops that word.
std::vector<std::string> ParseConsoleList(std::string_view text);

// Whether the character device with number `device` is one of the above, as
// the system is now.
bool IsForbiddenDevice(dev_t device);

}  // namespace relay
