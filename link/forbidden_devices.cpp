/*
 * Decides from a device number whether the link must leave that device alone. The tests on major
 * and minor numbers come first because they need no file access. After them come the pts/ptmx node
 * and each console the kernel lists as active, compared by number through /dev and through sysfs.
 * A node or file that cannot be read gives no match.
 */
#include "forbidden_devices.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace relay {
namespace {

// Device majors from the kernel's devices.txt.
constexpr unsigned kPtyMasterMajor = 2;      // legacy BSD pty masters
constexpr unsigned kVirtualConsoleMajor = 4;  // minors 0-63; 64 on are ttyS
constexpr unsigned kFirstVirtualSerialMinor = 64;
constexpr unsigned kTtyAuxMajor = 5;         // 0 /dev/tty, 1 /dev/console, 2 /dev/ptmx
constexpr unsigned kUnix98MasterFirstMajor = 128;
constexpr unsigned kUnix98MasterLastMajor = 135;

// Makes a single read of at most 512 bytes; a failed open, a failed read and an empty file all
// give "".
std::string ReadSmallFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::array<char, 512> buffer{};
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// stat looks at the node without opening the device. The file type matters because block devices
// have numbers of their own that can equal a character device's.
bool SameDevice(const std::string& path, dev_t device) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

// /sys/class/tty/<name>/dev holds "major:minor".
bool SysfsDeviceIs(const std::string& name, dev_t device) {
  const std::string text = ReadSmallFile(("/sys/class/tty/" + name + "/dev").c_str());
  unsigned major = 0;
  unsigned minor = 0;
  // Both numbers must be read: "4:64" gives 2, while the empty text of an unreadable file does
  // not.
  return std::sscanf(text.c_str(), "%u:%u", &major, &minor) == 2 &&
         makedev(major, minor) == device;
}

bool IsWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

}  // namespace

std::vector<std::string> ParseConsoleList(std::string_view text) {
  constexpr std::size_t kMostConsoles = 32;
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size() && names.size() < kMostConsoles) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    bool clean = true;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') {
      // A bad character spoils the word, but the scan still runs to its end, so the rest is not
      // taken for a new word: "a/b ttyS0" gives only "ttyS0".
      clean = clean && IsWordCharacter(text[i]);
      ++i;
    }
    const std::string_view word = text.substr(start, i - start);
    // Trailing blanks leave an empty word here. "." and ".." pass the character test but would
    // name directories once joined to a path.
    if (!word.empty() && clean && word != "." && word != "..") names.emplace_back(word);
  }
  return names;
}

bool IsForbiddenDevice(dev_t device) {
  const unsigned major = ::major(device);
  const unsigned minor = ::minor(device);
  if (major == kPtyMasterMajor || major == kTtyAuxMajor) return true;
  if (major >= kUnix98MasterFirstMajor && major <= kUnix98MasterLastMajor) return true;
  // Major 4 is shared: 4:1 is refused here, while 4:64 goes on and is refused only if it is an
  // active console.
  if (major == kVirtualConsoleMajor && minor < kFirstVirtualSerialMinor) return true;
  if (SameDevice("/dev/pts/ptmx", device)) return true;
  for (const std::string& name : ParseConsoleList(ReadSmallFile("/sys/class/tty/console/active"))) {
    if (SameDevice("/dev/" + name, device) || SysfsDeviceIs(name, device)) return true;
  }
  return false;
}

}  // namespace relay
