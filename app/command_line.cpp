#include "command_line.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Where there is relayctl serve to go through.
#ifdef _WIN32
#define SERVER_HELP ""
#else
#define SERVER_HELP                                                        \
  "  --server URL   also list the boards of the relayctl serve at URL\n"  \
  "                 (http://HOST:PORT or https://HOST:PORT, its --http) as\n" \
  "                 \"NAME on HOST\"; a board a local relayctl serve holds is\n" \
  "                 reached through it without being asked\n"
#endif

constexpr const char* kHelp =
    "Usage: relaypanel [OPTION]...\n"
    "A control panel for a 16-channel relay board on a serial port.\n"
    "\n"
    "At start-up every port that opens is listed, COM1 is opened and the board\n"
    "asked for its relay states. Ports are named COM1 to COM998; the ports\n"
    "directory $XDG_CONFIG_HOME/relaypanel/ports (or ~/.config/relaypanel/ports)\n"
    "maps them to devices: its entry comN is a link to port N's device. Without\n"
    "it COM1-COM32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96\n"
    "/dev/ttyACM0-31 and COM97-128 /dev/ttyAMA0-31.\n"
    "\n"
    SERVER_HELP
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "Qt's own options, such as -platform NAME and -style NAME, are passed on.\n"
    "\n"
    "Exit status: 0 when the window was closed, 1 without a display, 2 on a\n"
    "wrong command line.\n";

// Qt options that take a value, and those that do not.
constexpr std::array<std::string_view, 10> kQtWithValue{
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-style",
    "-stylesheet", "-display", "-qwindowgeometry", "-qwindowtitle", "-qwindowicon"};
constexpr std::array<std::string_view, 2> kQtFlags{"-reverse", "-widgetcount"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view word) {
  for (const std::string_view item : list) {
    if (item == word) return true;
  }
  return false;
}

CommandLine Refuse(const std::string& what) {
  CommandLine line;
  line.action = CommandLine::Action::Exit;
  line.exitCode = 2;
  line.err = "relaypanel: " + what + " (see relaypanel --help)\n";
  return line;
}

#ifndef _WIN32
bool CanConnect(const std::string& socketPath) {
  sockaddr_un address{};
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}
#endif

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      line.action = CommandLine::Action::Exit;
      line.out = kHelp;
      return line;
    }
    if (arg == "-V" || arg == "--version") {
      line.action = CommandLine::Action::Exit;
      line.out = std::string("relaypanel ") + RELAYPANEL_VERSION + "\n";
      return line;
    }
#ifndef _WIN32
    if (arg == "--server" || arg.starts_with("--server=")) {
      const std::string_view value = arg == "--server" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(9);
      if (!value.starts_with("http://") && !value.starts_with("https://")) {
        return Refuse("--server takes a URL: http://HOST:PORT or https://HOST:PORT");
      }
      line.server = value;
      continue;
    }
#endif
    if (Contains(kQtWithValue, arg)) {
      if (++i >= argc) return Refuse("option " + std::string(arg) + " needs a value");
      continue;
    }
    if (Contains(kQtFlags, arg)) continue;
    if (arg.starts_with("-")) return Refuse("unknown option " + std::string(arg));
    return Refuse("unexpected argument " + std::string(arg));
  }
  return line;
}

bool DisplayUsable() {
#ifdef _WIN32
  return true;  // a Windows session always has its desktop
#else
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && platform[0] != '\0') {
    const std::string_view name(platform);
    if (!name.starts_with("xcb") && !name.starts_with("wayland")) return true;
  }
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && wayland[0]) {
    std::string socketPath = wayland;
    if (socketPath.front() != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      socketPath = std::string(runtime != nullptr ? runtime : "") + "/" + socketPath;
    }
    if (CanConnect(socketPath)) return true;
  }
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0]) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool usable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return usable;
  }
  return false;
#endif
}
