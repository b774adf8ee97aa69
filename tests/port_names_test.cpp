// How port names map to devices, with and without a ports directory.
#include "port_names.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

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

TEST(PortNames, FixedTableWithoutPortsDirectory) {
  const std::string none = "/nonexistent/relaypanel/ports";
  const std::pair<int, std::optional<std::string>> cases[] = {
      {1, "/dev/ttyS0"},    {32, "/dev/ttyS31"},    {33, "/dev/ttyUSB0"},
      {64, "/dev/ttyUSB31"}, {65, "/dev/ttyACM0"},  {96, "/dev/ttyACM31"},
      {97, "/dev/ttyAMA0"}, {128, "/dev/ttyAMA31"}, {129, {}},
      {998, {}},            {0, {}},
  };
  for (const auto& [number, path] : cases) {
    EXPECT_EQ(relay::DevicePathForPort(number, none), path) << number;
  }
}

TEST(PortNames, PortsDirectoryIsTheWholeMapping) {
  relaytest::TempPortsDir dir;
  dir.Link(1, "/dev/whatever-device");
  dir.Link(998, dir.Root() + "/gone");  // broken links still map

  EXPECT_EQ(relay::PortsDirectory(), dir.Root() + "/relaypanel/ports");
  EXPECT_EQ(relay::ResolveDevicePath("COM1"), dir.Ports() + "/com1");
  EXPECT_EQ(relay::ResolveDevicePath("\\\\.\\COM1  "), dir.Ports() + "/com1");
  EXPECT_EQ(relay::ResolveDevicePath("\\\\.\\com998"), dir.Ports() + "/com998");
  EXPECT_EQ(relay::ResolveDevicePath("COM2"), std::nullopt) << "no entry, no port";
  EXPECT_EQ(relay::ResolveDevicePath("COM33"), std::nullopt) << "no fall-back to the table";
  EXPECT_EQ(relay::ResolveDevicePath("COM999"), std::nullopt);
}

TEST(PortNames, DirectoryFromEnvironment) {
  relaytest::TempPortsDir dir;  // restores XDG_CONFIG_HOME afterwards
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(relay::PortsDirectory(), "/cfg/relaypanel/ports");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(relay::PortsDirectory(), std::string(home ? home : "") + "/.config/relaypanel/ports");
}

}  // namespace
