/*
 * Reads port numbers out of names and turns them into device paths. The mapping is decided on
 * first need and shared by the process until RedecidePortMapping replaces it. A PortMap then looks
 * a number up by a single path if it has one, else by the fixed table or the ports directory, as
 * the mapping says. Names become numbers first, so different spellings of a port end in the same
 * lookup.
 */
#include "port_names.h"
#include "program_name.h"

#include <cctype>
#include <cstdio>
#include <memory>

namespace relay {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can be.
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// One to three digits, no sign, no leading zero, within the port range.
std::optional<int> PortDigits(std::string_view digits) {
  // Refusing a leading zero leaves one spelling per number: "7" passes, "07" does not. Three
  // digits also keep the sum below far from overflow.
  if (digits.empty() || digits.size() > 3 || digits.front() == '0') return std::nullopt;
  int number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < kFirstPortNumber || number > kLastPortNumber) return std::nullopt;
  return number;
}

std::unique_ptr<PortMapping>& ProcessMapping() {
  static std::unique_ptr<PortMapping> mapping;
  return mapping;
}

}  // namespace

std::optional<int> ParsePortNumber(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // The literal stands for four characters, two backslashes, a dot and a backslash, hence the 4.
  // The prefix is optional, so "com12" and its prefixed form both give 12.
  if (StartsWithNoCase(name, "\\\\.\\")) name.remove_prefix(4);
  if (!StartsWithNoCase(name, "COM")) return std::nullopt;
  return PortDigits(name.substr(3));
}

std::optional<int> PortNumberOfEntry(std::string_view entryName) {
  // Case counts here, unlike in ParsePortNumber, because DevicePath builds entry names with a
  // lower-case "com".
  if (entryName.substr(0, 3) != "com") return std::nullopt;
  return PortDigits(entryName.substr(3));
}

// The reference lasts only until RedecidePortMapping, which destroys the object it points to.
const PortMapping& CurrentPortMapping() {
  std::unique_ptr<PortMapping>& mapping = ProcessMapping();
  if (!mapping) mapping = std::make_unique<PortMapping>(DecidePortMapping());
  return *mapping;
}

void RedecidePortMapping() {
  ProcessMapping() = std::make_unique<PortMapping>(DecidePortMapping());
}

PortMap PortMap::ReadCurrent() {
  PortMap map = Read(CurrentPortMapping());
  if (!map.Problem().empty()) {
    std::fprintf(stderr, "%s: %s\n", ProgramName(), map.Problem().c_str());
  }
  return map;
}

PortMap PortMap::Single(int portNumber, const std::string& devicePath) {
  PortMap map;
  map.mapping_.throughDirectory = true;
  // A number out of range sets no entry, so every lookup in this map finds nothing.
  if (portNumber >= kFirstPortNumber && portNumber <= kLastPortNumber) {
    map.entries_.set(static_cast<std::size_t>(portNumber));
  }
  map.singlePath_ = devicePath;
  return map;
}

std::optional<std::string> PortMap::DevicePath(int portNumber) const {
  // Checked first because the number serves as an index into entries_ below.
  if (portNumber < kFirstPortNumber || portNumber > kLastPortNumber) return std::nullopt;
  if (!singlePath_.empty()) {
    if (!entries_.test(static_cast<std::size_t>(portNumber))) return std::nullopt;
    return singlePath_;
  }
  if (!mapping_.throughDirectory) return FixedPortPath(portNumber);
  // An entry that is a broken link still maps: the open then fails like a
  // missing device.
  if (!entries_.test(static_cast<std::size_t>(portNumber))) return std::nullopt;
  return mapping_.directory + "/com" + std::to_string(portNumber);
}

std::optional<std::string> PortMap::DevicePath(std::string_view name) const {
  const std::optional<int> number = ParsePortNumber(name);
  if (!number) return std::nullopt;
  return DevicePath(*number);
}

}  // namespace relay
