// Which device a port is, across processes of one machine: the character
// device's number (st_rdev) and the file system its node lives on
// (st_dev). A name ("COM1", a board's name) is each user's or each
// service's own mapping and says nothing of this; two processes use the
// same board only when their ports have the same identity.
//
// The file system matters for pseudo-terminals: every devpts instance (a
// container's, a test's private one) numbers its terminals from 0, so
// /dev/pts/3 of one instance has the same st_rdev as /dev/pts/3 of another.
// A real device node on the machine's /dev has one st_dev wherever it is
// seen from (a service's private mount namespace included).
//
// On Windows there is no such number: no identity is ever found there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct DeviceIdentity {
  unsigned long long device = 0;      // st_rdev of the character device
  unsigned long long fileSystem = 0;  // st_dev of its node
  bool operator==(const DeviceIdentity&) const = default;
};

// The identity of the character device `path` leads to (links followed);
// nothing when there is none: the path is missing, not reachable, or not a
// character device.
std::optional<DeviceIdentity> IdentityOfDevice(const std::string& path);

// The identity of the device a port of this process's naming leads to:
// "COM1" through the ports directory (or the fixed table), a device path as
// it is; nothing when it leads to none.
std::optional<DeviceIdentity> IdentityOfPort(const std::string& port);

// The identity as relayctl serve's API gives it: "MAJOR:MINOR@MAJOR:MINOR",
// the device's number, then its node's file system ("136:3@0:25").
std::string IdentityText(const DeviceIdentity& identity);
// That text read back; nothing for anything else.
std::optional<DeviceIdentity> ParseIdentity(std::string_view text);

}  // namespace relay
