// Port naming: how the board's port names ("COM1", "\\.\COM12") map to
// devices on Linux.
//
// A name is "COM" or "\\.\COM" followed by a port number 1 to 998, in any
// letter case; trailing blanks are ignored. Anything else names no port.
//
// If the ports directory exists, it is the whole mapping: port n is whatever
// its entry "com<n>" points at (as a rule a symbolic link to the device, for
// example com1 -> /dev/serial/by-id/usb-...); a number without an entry names
// no port. The directory is $XDG_CONFIG_HOME/relaypanel/ports, or
// ~/.config/relaypanel/ports when XDG_CONFIG_HOME is unset or empty.
//
// The directory is read at most every 50 ms: a link made or removed shows
// within that time.
//
// Without that directory a fixed table applies:
//   COM1-COM32   /dev/ttyS0-/dev/ttyS31
//   COM33-COM64  /dev/ttyUSB0-/dev/ttyUSB31
//   COM65-COM96  /dev/ttyACM0-/dev/ttyACM31
//   COM97-COM128 /dev/ttyAMA0-/dev/ttyAMA31
// and higher numbers name no port. A virtual console is never named.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline constexpr int kFirstPortNumber = 1;
inline constexpr int kLastPortNumber = 998;

// The port number a name carries, or nothing when it is not a port name.
std::optional<int> ParsePortNumber(std::string_view name);

// The ports directory as the environment sets it (it may not exist).
std::string PortsDirectory();

// The path to open for port n under the mapping above, or nothing.
// `portsDirectory` is the directory to consult (PortsDirectory() in use).
std::optional<std::string> DevicePathForPort(int portNumber,
                                             const std::string& portsDirectory);

// ParsePortNumber and DevicePathForPort together, with PortsDirectory().
std::optional<std::string> ResolveDevicePath(std::string_view name);

}  // namespace relay
