// Port naming's Windows side: port n is "\\.\COMn", and the ports that exist
// are the ones Windows lists.
#include "port_names.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace relay {
namespace {

// The COM ports in the SERIALCOMM key ("\Device\Serial0" = "COM1"), where
// drivers list the ports they made.
void AddRegisteredPorts(std::bitset<kLastPortNumber + 1>& ports) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameSize = sizeof name;
    BYTE data[64] = {};
    DWORD dataSize = sizeof data - 1;
    DWORD type = 0;
    const LONG status = ::RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::optional<int> port = ParsePortNumber(reinterpret_cast<const char*>(data));
    if (port) ports.set(static_cast<std::size_t>(*port));
  }
  ::RegCloseKey(key);
}

// The COMn among the DOS device names (what QueryDosDevice lists).
void AddDosDevicePorts(std::bitset<kLastPortNumber + 1>& ports) {
  std::vector<char> names(64 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (length != 0) {
      for (const char* name = names.data(); *name != '\0' && name < names.data() + length;
           name += std::strlen(name) + 1) {
        const std::optional<int> port = ParsePortNumber(name);
        if (port) ports.set(static_cast<std::size_t>(*port));
      }
      return;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
    names.resize(names.size() * 4);
  }
}

}  // namespace

std::optional<std::string> FixedPortPath(int portNumber) {
  if (portNumber < kFirstPortNumber || portNumber > kLastPortNumber) return std::nullopt;
  return "\\\\.\\COM" + std::to_string(portNumber);
}

std::string ResolvedPath(const std::string& path) { return path; }

std::string PortsDirectory() { return {}; }

PortMapping DecidePortMapping() { return {}; }

PortMap PortMap::Read(const PortMapping& mapping) {
  PortMap map;
  map.mapping_ = mapping;
  AddRegisteredPorts(map.entries_);
  AddDosDevicePorts(map.entries_);
  return map;
}

std::vector<int> PortMap::Present() const {
  std::vector<int> present;
  for (int port = kFirstPortNumber; port <= kLastPortNumber; ++port) {
    if (entries_.test(static_cast<std::size_t>(port))) present.push_back(port);
  }
  return present;
}

}  // namespace relay
