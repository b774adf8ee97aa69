#include "port_names.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace relay {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// One to three digits, no sign, no leading zero, within the port range.
std::optional<int> PortDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits.front() == '0') return std::nullopt;
  int number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < kFirstPortNumber || number > kLastPortNumber) return std::nullopt;
  return number;
}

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

std::optional<std::string> FixedTablePath(int portNumber) {
  for (const DeviceFamily& family : kFixedTable) {
    const int index = portNumber - family.firstPort;
    if (index >= 0 && index < kFamilySize) {
      return std::string(family.prefix) + std::to_string(index);
    }
  }
  return std::nullopt;
}

std::unique_ptr<PortMapping>& ProcessMapping() {
  static std::unique_ptr<PortMapping> mapping;
  return mapping;
}

}  // namespace

std::optional<int> ParsePortNumber(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (StartsWithNoCase(name, "\\\\.\\")) name.remove_prefix(4);
  if (!StartsWithNoCase(name, "COM")) return std::nullopt;
  return PortDigits(name.substr(3));
}

std::optional<int> PortNumberOfEntry(std::string_view entryName) {
  if (entryName.substr(0, 3) != "com") return std::nullopt;
  return PortDigits(entryName.substr(3));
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

const PortMapping& CurrentPortMapping() {
  std::unique_ptr<PortMapping>& mapping = ProcessMapping();
  if (!mapping) mapping = std::make_unique<PortMapping>(DecidePortMapping());
  return *mapping;
}

void RedecidePortMapping() {
  ProcessMapping() = std::make_unique<PortMapping>(DecidePortMapping());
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

PortMap PortMap::ReadCurrent() {
  PortMap map = Read(CurrentPortMapping());
  if (!map.Problem().empty()) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, map.Problem().c_str());
  }
  return map;
}

PortMap PortMap::Single(int portNumber, const std::string& devicePath) {
  PortMap map;
  map.mapping_.throughDirectory = true;
  if (portNumber >= kFirstPortNumber && portNumber <= kLastPortNumber) {
    map.entries_.set(static_cast<std::size_t>(portNumber));
  }
  map.singlePath_ = devicePath;
  return map;
}

std::optional<std::string> PortMap::DevicePath(int portNumber) const {
  if (portNumber < kFirstPortNumber || portNumber > kLastPortNumber) return std::nullopt;
  if (!singlePath_.empty()) {
    if (!entries_.test(static_cast<std::size_t>(portNumber))) return std::nullopt;
    return singlePath_;
  }
  if (!mapping_.throughDirectory) return FixedTablePath(portNumber);
  // An entry that is a broken link still maps: the open then fails like a
  // missing device.
  if (!entries_.test(static_cast<std::size_t>(portNumber))) return std::nullopt;
  return mapping_.directory + "/com" + std::to_string(portNumber);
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

std::optional<std::string> PortMap::DevicePath(std::string_view name) const {
  const std::optional<int> number = ParsePortNumber(name);
  if (!number) return std::nullopt;
  return DevicePath(*number);
}

}  // namespace relay
