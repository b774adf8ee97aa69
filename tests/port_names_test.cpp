// How port names map to devices: the fixed table, the ports directory, and a
// ports directory that cannot be read or goes away (no ports, never the
// table).
#include "device_identity.h"
#include "port_names.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

// A row with an empty number is a name the parser must refuse. The comparison is between two
// optionals, so a wrongly accepted name fails just like a wrong number.
struct NameCase {
  const char* name;
  std::optional<int> number;
};

TEST(PortNames, NumbersOfNames) {
  const NameCase cases[] = {
      {"COM1", 1},          {"com1", 1},           {"Com12", 12},
      {"\\\\.\\COM1", 1},   {"\\\\.\\com123", 123}, {"\\\\.\\COM7  ", 7},
      {"COM998", 998},      {"\\\\.\\COM998", 998}, {"COM1   ", 1},
      {"COM0", {}},         {"COM999", {}},        {"COM1000", {}},
      {"COM01", {}},        {"COM", {}},           {"COM 1", {}},
      {" COM1", {}},        {"COM1x", {}},         {"COM-1", {}},
      {"LPT1", {}},         {"", {}},              {"\\\\.\\COMxxx", {}},
      {"\\\\?\\COM1", {}},  {"/dev/ttyS0", {}},    {"COM1\t", {}},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(relay::ParsePortNumber(c.name), c.number) << '"' << c.name << '"';
  }
}

TEST(PortNames, NumbersOfDirectoryEntries) {
  // Entries are matched more strictly than typed names: lower case only and nothing after the
  // digits. "COM1" and "com1 " are ports when typed but not as entries, and backups such as com1~
  // or com1.bak do not become ports.
  const NameCase cases[] = {
      {"com1", 1},   {"com12", 12}, {"com998", 998}, {"COM1", {}},   {"Com1", {}},
      {"com0", {}},  {"com01", {}}, {"com999", {}},  {"com1 ", {}},  {"com1~", {}},
      {"com1.bak", {}}, {"com", {}}, {"xcom1", {}},  {".com1", {}},  {"", {}},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(relay::PortNumberOfEntry(c.name), c.number) << '"' << c.name << '"';
  }
}

TEST(PortNames, FixedTableWithoutPortsDirectory) {
  const relay::PortMap map = relay::PortMap::Read({"/nonexistent/relaypanel/ports", false});
  // The table is four blocks of 32, and the rows check both ends of each: 33 is the first of the
  // second block, so ttyUSB0, and 64 its last, ttyUSB31. From 129 on nothing is mapped.
  const std::pair<int, std::optional<std::string>> cases[] = {
      {1, "/dev/ttyS0"},    {32, "/dev/ttyS31"},    {33, "/dev/ttyUSB0"},
      {64, "/dev/ttyUSB31"}, {65, "/dev/ttyACM0"},  {96, "/dev/ttyACM31"},
      {97, "/dev/ttyAMA0"}, {128, "/dev/ttyAMA31"}, {129, {}},
      {998, {}},            {0, {}},
  };
  for (const auto& [number, path] : cases) {
    EXPECT_EQ(map.DevicePath(number), path) << number;
  }
  EXPECT_EQ(map.Problem(), "");
}

TEST(PortNames, PortsDirectoryIsTheWholeMapping) {
  relaytest::TempPortsDir dir;
  dir.Link(1, "/dev/whatever-device");
  dir.Link(998, dir.Root() + "/gone");  // broken links still map
  { std::ofstream(dir.Ports() + "/com2 ") << "not an entry"; }

  EXPECT_EQ(relay::PortsDirectory(), dir.Root() + "/relaypanel/ports");
  const relay::PortMap map = relay::PortMap::ReadCurrent();
  // The result is the entry's own path in the ports directory, not the link's target, so the link
  // is not resolved here.
  EXPECT_EQ(map.DevicePath("COM1"), dir.Ports() + "/com1");
  EXPECT_EQ(map.DevicePath("\\\\.\\COM1  "), dir.Ports() + "/com1");
  EXPECT_EQ(map.DevicePath("\\\\.\\com998"), dir.Ports() + "/com998");
  // The file made above is named "com2 " with a trailing space, which is no entry, even though a
  // typed name may end in spaces.
  EXPECT_EQ(map.DevicePath("COM2"), std::nullopt) << "no entry, no port";
  // The fixed table would give /dev/ttyUSB0 for this number.
  EXPECT_EQ(map.DevicePath("COM33"), std::nullopt) << "no fall-back to the table";
  EXPECT_EQ(map.DevicePath("COM999"), std::nullopt);
}

TEST(PortNames, DirectoryFromEnvironment) {
  relaytest::TempPortsDir dir;  // restores XDG_CONFIG_HOME afterwards
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(relay::PortsDirectory(), "/cfg/relaypanel/ports");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // getenv returns null when HOME is unset, and a std::string must not be built from null.
  const char* home = std::getenv("HOME");
  EXPECT_EQ(relay::PortsDirectory(), std::string(home ? home : "") + "/.config/relaypanel/ports");
}

// A ports directory that is there but cannot be read maps no port, where the
// table would map COM1 to /dev/ttyS0.
TEST(PortNames, UnreadablePortsDirectoryMapsNothing) {
  const bool root = ::geteuid() == 0;  // root reads through any permission
  // One way to break the directory. undo must reverse whatever would outlast the case, such as the
  // process-wide descriptor limit or permissions that block access to the temporary directory.
  struct Fault {
    const char* what;
    bool needsUnprivileged;
    std::function<void(const relaytest::TempPortsDir&)> make;
    std::function<void(const relaytest::TempPortsDir&)> undo;
  };
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  // Mode 0300 still lets a known entry be reached but not listed, while 0600 on the parent hides
  // even whether the directory exists. Both must count as a directory that is there.
  const Fault faults[] = {
      {"a file in its place", false,
       [](const auto& d) {
         std::filesystem::remove_all(d.Ports());
         std::ofstream(d.Ports()) << "com1";
       },
       [](const auto&) {}},
      {"no read permission", true, [](const auto& d) { ::chmod(d.Ports().c_str(), 0300); },
       [](const auto& d) { ::chmod(d.Ports().c_str(), 0700); }},
      {"parent without search permission", true,
       [](const auto& d) { ::chmod((d.Root() + "/relaypanel").c_str(), 0600); },
       [](const auto& d) { ::chmod((d.Root() + "/relaypanel").c_str(), 0700); }},
      {"no descriptors left", false,
       [&](const auto&) {
         // Only the soft limit drops, so undo can raise it again without privileges. Descriptors
         // already open keep working, but no new one can be had.
         rlimit none = descriptors;
         none.rlim_cur = 0;
         ::setrlimit(RLIMIT_NOFILE, &none);
       },
       [&](const auto&) { ::setrlimit(RLIMIT_NOFILE, &descriptors); }},
  };
  for (const Fault& fault : faults) {
    if (fault.needsUnprivileged && root) continue;
    relaytest::TempPortsDir dir;
    dir.Link(1, "/dev/ttyS0");
    fault.make(dir);
    // The decision is taken with the fault in place, so a failed look at the directory must not
    // pass for its absence.
    relay::RedecidePortMapping();
    const relay::PortMap map = relay::PortMap::Read(relay::CurrentPortMapping());
    // Undone before the checks, which then also show that the map keeps what it read: the
    // directory is readable again by now, yet COM1 stays unmapped.
    fault.undo(dir);
    EXPECT_TRUE(relay::CurrentPortMapping().throughDirectory) << fault.what;
    EXPECT_EQ(map.DevicePath(1), std::nullopt) << fault.what;
    EXPECT_EQ(map.DevicePath(33), std::nullopt) << fault.what;
    EXPECT_NE(map.Problem().find(dir.Ports()), std::string::npos)
        << fault.what << ": " << map.Problem();
  }
}

TEST(PortNames, MappingIsDecidedOnce) {
  relaytest::TempPortsDir dir;
  dir.Link(1, "/dev/whatever-device");
  // This must hold before the directory is removed, or the missing COM1 below would not show that
  // the earlier decision stands.
  ASSERT_TRUE(relay::CurrentPortMapping().throughDirectory);

  std::filesystem::remove_all(dir.Ports());
  const relay::PortMap gone = relay::PortMap::ReadCurrent();
  EXPECT_EQ(gone.DevicePath("COM1"), std::nullopt) << "a vanished directory maps nothing";
  EXPECT_NE(gone.Problem(), "");

  // Absent at the start: the table, even once a directory appears.
  relay::RedecidePortMapping();
  // The mapping was decided again just above, while the directory was gone. Creating it before
  // that call would select the directory instead of the table.
  std::filesystem::create_directories(dir.Ports());
  dir.Link(1, "/dev/whatever-device");
  EXPECT_EQ(relay::PortMap::ReadCurrent().DevicePath("COM1"), "/dev/ttyS0");
}

// A port's device identity: the same through any chain of links or names,
// none for what is no character device; and the API's text of it read back
// exactly, anything else refused.
TEST(DeviceIdentity, OfPortsAndItsText) {
  relaytest::TempPortsDir dir;
  relaytest::PtyPair one;
  relaytest::PtyPair two;
  std::filesystem::create_symlink(one.SlavePath(), dir.Root() + "/board");
  dir.Link(1, dir.Root() + "/board");  // a chain: com1 -> board -> /dev/pts/N
  dir.Link(2, one.SlavePath());
  dir.Link(3, two.SlavePath());
  dir.Link(4, dir.Root() + "/missing");
  std::ofstream(dir.Root() + "/plain") << "x";
  dir.Link(5, dir.Root() + "/plain");
  const std::optional<relay::DeviceIdentity> first = relay::IdentityOfDevice(one.SlavePath());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(relay::IdentityOfPort("COM1"), first);
  EXPECT_EQ(relay::IdentityOfPort("com2"), first);
  EXPECT_EQ(relay::IdentityOfPort(dir.Root() + "/board"), first);
  // Checked for a value first, because an empty result would also differ from the first identity
  // and let the next line pass.
  ASSERT_TRUE(relay::IdentityOfPort("COM3").has_value());
  EXPECT_NE(relay::IdentityOfPort("COM3"), first);
  // The port map still gives a path for a broken link, but an identity needs a device at its end.
  EXPECT_EQ(relay::IdentityOfPort("COM4"), std::nullopt);  // a link to nothing
  EXPECT_EQ(relay::IdentityOfPort("COM5"), std::nullopt);  // a plain file
  EXPECT_EQ(relay::IdentityOfPort("COM6"), std::nullopt);  // not mapped
  EXPECT_EQ(relay::IdentityOfPort("pump"), std::nullopt);  // no port name

  EXPECT_EQ(relay::ParseIdentity(relay::IdentityText(*first)), first);
  // A fixed text checks the format itself, which the round trip above would not if writer and
  // reader shared a mistake.
  const std::optional<relay::DeviceIdentity> read = relay::ParseIdentity("188:0@0:5");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(relay::IdentityText(*read), "188:0@0:5");
  // The whole text must match: a missing or extra field, a sign, a trailing space or a letter is
  // refused, and so is 99999999999, which does not fit in 32 bits.
  for (const char* bad : {"", "188:0", "188:0@", "@0:5", "188@0:5", "188:0@0:5 ", "188:-1@0:5", "188:0@0:5:1",
                          "a:0@0:5", "188:0@0:99999999999", "/dev/ttyUSB0"}) {
    EXPECT_EQ(relay::ParseIdentity(bad), std::nullopt) << bad;
  }
}

}  // namespace
