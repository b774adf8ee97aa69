// Port naming's Linux side: the fixed table, the ports directory, and what
// is there.
#include "port_names.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace relay {
namespace {

struct DeviceFamily {
  int firstPort;
  const char* prefix;
};

// 32 ports per family, in this order.
constexpr std::array<DeviceFamily, 4> kFixedTable{{
    {1, "/dev/ttyS"},
    {33, "/dev/ttyUSB"},
    {65, "/dev/ttyACM"},
    {97, "/dev/ttyAMA"},
}};
constexpr int kFamilySize = 32;

}  // namespace

std::optional<std::string> FixedPortPath(int portNumber) {
  for (const DeviceFamily& family : kFixedTable) {
    const int index = portNumber - family.firstPort;
    if (index >= 0 && index < kFamilySize) {
      return std::string(family.prefix) + std::to_string(index);
    }
  }
  return std::nullopt;
}

std::string ResolvedPath(const std::string& path) {
  std::error_code unresolved;
  const std::filesystem::path real = std::filesystem::canonical(path, unresolved);
  return real.empty() ? path : real.string();
}

std::string PortsDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && config[0] != '\0') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/relaypanel/ports";
}

PortMapping DecidePortMapping() {
  PortMapping mapping;
  mapping.directory = PortsDirectory();
  // Anything under that name, even one we cannot look into, means the user
  // set the mapping up: only "nothing there at all" lets the fixed table in.
  struct stat st {};
  mapping.throughDirectory = ::lstat(mapping.directory.c_str(), &st) == 0 || errno != ENOENT;
  return mapping;
}

PortMap PortMap::Read(const PortMapping& mapping) {
  PortMap map;
  map.mapping_ = mapping;
  if (!mapping.throughDirectory) return map;
  std::error_code error;
  std::filesystem::directory_iterator it(mapping.directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::optional<int> number = PortNumberOfEntry(it->path().filename().native());
    if (number) map.entries_.set(static_cast<std::size_t>(*number));
  }
  if (error) {
    map.entries_.reset();
    map.problem_ = "ports directory " + mapping.directory + ": " + error.message() +
                   "; no ports are used";
  }
  return map;
}

std::vector<int> PortMap::Present() const {
  std::vector<int> present;
  const int last = mapping_.throughDirectory ? kLastPortNumber
                                             : kFixedTable.back().firstPort + kFamilySize - 1;
  for (int port = kFirstPortNumber; port <= last; ++port) {
    if (mapping_.throughDirectory && !entries_.test(static_cast<std::size_t>(port))) continue;
    const std::optional<std::string> path = DevicePath(port);
    struct stat st {};
    if (path && ::stat(path->c_str(), &st) == 0) present.push_back(port);
  }
  return present;
}

}  // namespace relay
