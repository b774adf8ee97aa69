// Port naming: how the board's port names ("COM1", "\\.\COM12") map to
// devices. On Windows port n is "\\.\COMn", for every n, and the ports that
// exist are the ones Windows lists (its SERIALCOMM registry key and its DOS
// device names); there is no
// ports directory there. The rest of this comment is about Linux.
//
// A name is "COM" or "\\.\COM" followed by a port number 1 to 998, in any
// letter case; trailing blanks are ignored. Anything else names no port.
//
// The mapping is decided once, at the first look-up of the process: if the
// ports directory exists then (as anything at all), it is the whole mapping
// for the life of the process; port n is whatever its entry "com<n>" points
// at (as a rule a symbolic link to the device, for example
// com1 -> /dev/serial/by-id/usb-...), and a number without an entry names no
// port. A ports directory that cannot be read, or that has gone away, maps
// no port at all; it never falls back to the fixed table. The directory is
// $XDG_CONFIG_HOME/relaypanel/ports, or ~/.config/relaypanel/ports when
// XDG_CONFIG_HOME is unset or empty.
//
// Without that directory a fixed table applies:
//   COM1-COM32   /dev/ttyS0-/dev/ttyS31
//   COM33-COM64  /dev/ttyUSB0-/dev/ttyUSB31
//   COM65-COM96  /dev/ttyACM0-/dev/ttyACM31
//   COM97-COM128 /dev/ttyAMA0-/dev/ttyAMA31
// and higher numbers name no port. A virtual console is never named.
//
// A PortMap is one reading of the mapping; a caller that resolves many names
// in a burst (the port scan) reads it once and passes it along.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

inline constexpr int kFirstPortNumber = 1;
inline constexpr int kLastPortNumber = 998;

// The port number a name carries, or nothing when it is not a port name.
std::optional<int> ParsePortNumber(std::string_view name);

// The port number of a ports-directory entry: exactly "com" and the number
// (1 to 998, no leading zero, nothing after it); anything else is no entry.
std::optional<int> PortNumberOfEntry(std::string_view entryName);

// `path` with every link resolved, or `path` itself when it does not resolve
// (a link whose device has gone). On Windows `path` itself.
std::string ResolvedPath(const std::string& path);

// The device of port n without a ports directory: the fixed table (Linux),
// "\\.\COMn" (Windows); nothing for a number without one.
std::optional<std::string> FixedPortPath(int portNumber);

// The ports directory as the environment sets it (it may not exist; "" on
// Windows).
std::string PortsDirectory();

// How port numbers map to devices.
struct PortMapping {
  std::string directory;          // the ports directory
  bool throughDirectory = false;  // it existed when the mapping was decided
};

// Decides the mapping from the environment and the file system as they are
// now. Only the first call of the process, or RedecidePortMapping, calls it.
PortMapping DecidePortMapping();
// The process's mapping: decided at the first call, then kept.
const PortMapping& CurrentPortMapping();
// Decides the process's mapping again (for tests that change the
// environment).
void RedecidePortMapping();

// The ports that exist under a mapping at the moment it was read.
class PortMap {
 public:
  // Reads `mapping` as it stands now. A ports directory that cannot be read
  // gives a map without ports whose Problem() says why.
  static PortMap Read(const PortMapping& mapping);
  // Read(CurrentPortMapping()); a problem is also written to stderr as one
  // line.
  static PortMap ReadCurrent();
  // A map of one port: `portNumber` is `devicePath` (for a tool given a
  // device path in place of a port name).
  static PortMap Single(int portNumber, const std::string& devicePath);

  // The path to open for port n, or nothing.
  std::optional<std::string> DevicePath(int portNumber) const;
  // ParsePortNumber and DevicePath together.
  std::optional<std::string> DevicePath(std::string_view name) const;
  // The ports whose device is there right now (its path resolves to
  // something that exists), in order.
  std::vector<int> Present() const;
  // Why the ports directory could not be read ("" when it could, or when the
  // fixed table applies).
  const std::string& Problem() const { return problem_; }

 private:
  PortMapping mapping_;
  std::bitset<kLastPortNumber + 1> entries_;  // com<n> is in the directory (Windows: COMn is listed)
  std::string problem_;
  std::string singlePath_;  // Single(): the one port's device
};

}  // namespace relay
