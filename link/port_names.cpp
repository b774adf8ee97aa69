#include "port_names.h"

#include <array>
#include <bitset>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <cctype>
#include <cstdlib>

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

// The entries of the ports directory, or that it does not exist.
struct DirectorySnapshot {
  bool exists = false;
  std::bitset<kLastPortNumber + 1> entries;  // com<n> is there
};

DirectorySnapshot ReadDirectory(const std::string& path) {
  DirectorySnapshot snapshot;
  std::error_code error;
  std::filesystem::directory_iterator it(path, error);
  if (error) return snapshot;
  snapshot.exists = true;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("com", 0) != 0) continue;
    const std::optional<int> number = ParsePortNumber("COM" + name.substr(3));
    if (number) snapshot.entries.set(static_cast<std::size_t>(*number));
  }
  return snapshot;
}

// The port scan resolves 998 names in a burst; a look-up of the directory for
// each of them would cost more than the rest of the scan. One reading of the
// directory serves for a short while, far shorter than anyone takes to set up
// a link by hand.
DirectorySnapshot PortsDirectorySnapshot(const std::string& path) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kReuseFor = std::chrono::milliseconds(50);
  static std::mutex mutex;
  static std::string readPath;
  static DirectorySnapshot snapshot;
  static Clock::time_point readAt;
  const std::lock_guard lock(mutex);
  const auto now = Clock::now();
  if (path != readPath || now - readAt > kReuseFor) {
    snapshot = ReadDirectory(path);
    readPath = path;
    readAt = now;
  }
  return snapshot;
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

}  // namespace

std::optional<int> ParsePortNumber(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (StartsWithNoCase(name, "\\\\.\\")) name.remove_prefix(4);
  if (!StartsWithNoCase(name, "COM")) return std::nullopt;
  name.remove_prefix(3);
  // One to three digits, no sign, no leading zero.
  if (name.empty() || name.size() > 3 || name.front() == '0') return std::nullopt;
  int number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < kFirstPortNumber || number > kLastPortNumber) return std::nullopt;
  return number;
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

std::optional<std::string> DevicePathForPort(int portNumber,
                                             const std::string& portsDirectory) {
  if (portNumber < kFirstPortNumber || portNumber > kLastPortNumber) return std::nullopt;
  const DirectorySnapshot directory = PortsDirectorySnapshot(portsDirectory);
  if (directory.exists) {
    // An entry that is a broken link still maps: the open then fails like a
    // missing device.
    if (!directory.entries.test(static_cast<std::size_t>(portNumber))) return std::nullopt;
    return portsDirectory + "/com" + std::to_string(portNumber);
  }
  for (const DeviceFamily& family : kFixedTable) {
    const int index = portNumber - family.firstPort;
    if (index >= 0 && index < kFamilySize) {
      return std::string(family.prefix) + std::to_string(index);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ResolveDevicePath(std::string_view name) {
  const std::optional<int> number = ParsePortNumber(name);
  if (!number) return std::nullopt;
  return DevicePathForPort(*number, PortsDirectory());
}

}  // namespace relay
