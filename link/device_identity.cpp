/*
 * Turns a port name or device path into a pair of numbers that can be compared, and that pair into
 * text and back. A port name goes through the port map to a path, and the path through one stat
 * call that yields both numbers. NumberText and ParseNumber split and join each number with the
 * system's own macros, so the text reads back to the same pair. On Windows every function gives
 * its empty result.
 */
#include "device_identity.h"

#include "port_names.h"
#include "relay_words.h"

#include <charconv>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace relay {
namespace {

#ifndef _WIN32
std::string NumberText(unsigned long long number) {
  const auto value = static_cast<dev_t>(number);
  return std::to_string(major(value)) + ":" + std::to_string(minor(value));
}

// "MAJOR:MINOR", both decimal without signs or blanks.
std::optional<unsigned long long> ParseNumber(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned int parts[2]{};
  const std::string_view pieces[2]{text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    const std::string_view piece = pieces[i];
    // Ten digits are enough for 4294967295, the largest 32-bit value; a larger ten-digit number
    // makes from_chars report an error.
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // from_chars stops at the first non-digit without an error, so the end must be compared too:
    // "3x" fails here, as does "1:2:3", whose second piece is "2:3".
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  return static_cast<unsigned long long>(makedev(parts[0], parts[1]));
}
#endif

}  // namespace

#ifdef _WIN32
std::optional<DeviceIdentity> IdentityOfDevice(const std::string&) { return std::nullopt; }
std::optional<DeviceIdentity> IdentityOfPort(const std::string&) { return std::nullopt; }
std::string IdentityText(const DeviceIdentity&) { return {}; }
std::optional<DeviceIdentity> ParseIdentity(std::string_view) { return std::nullopt; }
#else
std::optional<DeviceIdentity> IdentityOfDevice(const std::string& path) {
  struct stat node {};
  if (path.empty() || ::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return std::nullopt;
  return DeviceIdentity{static_cast<unsigned long long>(node.st_rdev), static_cast<unsigned long long>(node.st_dev)};
}

std::optional<DeviceIdentity> IdentityOfPort(const std::string& port) {
  // A path skips the port map; for other names a map is made anew on each call.
  if (IsDevicePath(port)) return IdentityOfDevice(port);
  const std::optional<std::string> path = PortMap::ReadCurrent().DevicePath(std::string_view(port));
  return path ? IdentityOfDevice(*path) : std::nullopt;
}

std::string IdentityText(const DeviceIdentity& identity) {
  return NumberText(identity.device) + "@" + NumberText(identity.fileSystem);
}

std::optional<DeviceIdentity> ParseIdentity(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned long long> device = ParseNumber(text.substr(0, at));
  // Only the first '@' splits the text; a second one stays in this part, where ParseNumber refuses
  // it.
  const std::optional<unsigned long long> fileSystem = ParseNumber(text.substr(at + 1));
  if (!device || !fileSystem) return std::nullopt;
  return DeviceIdentity{*device, *fileSystem};
}
#endif

}  // namespace relay
