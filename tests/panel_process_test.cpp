// The built relaypanel executable against boards played by the test on
// pseudo-terminals: however it ends, every port it touched is given back.
#include "built_path.h"
#include "child_process.h"
#include "pty_pair.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using relaytest::ChildProcess;
using relaytest::PtyPair;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Time-outs of the port's own, which the panel must give back.
constexpr cc_t kOwnVmin = 4;
constexpr cc_t kOwnVtime = 9;

void GiveOwnSettings(const PtyPair& port) {
  termios own{};
  ASSERT_EQ(::tcgetattr(port.SlaveFd(), &own), 0);
  ::cfmakeraw(&own);
  ::cfsetspeed(&own, B38400);
  own.c_cc[VMIN] = kOwnVmin;
  own.c_cc[VTIME] = kOwnVtime;
  ASSERT_EQ(::tcsetattr(port.SlaveFd(), TCSANOW, &own), 0);
}

int ExclusiveFlag(const PtyPair& port) {
  int flag = -1;
  ::ioctl(port.SlaveFd(), TIOCGEXCL, &flag);
  return flag;
}

// The port has its own time-outs back, no exclusive flag and no lock.
void ExpectGivenBack(const PtyPair& port, const std::string& what) {
  termios after{};
  ASSERT_EQ(::tcgetattr(port.SlaveFd(), &after), 0);
  EXPECT_EQ(after.c_cc[VMIN], kOwnVmin) << what;
  EXPECT_EQ(after.c_cc[VTIME], kOwnVtime) << what;
  EXPECT_EQ(ExclusiveFlag(port), 0) << what;
  const relay::UniqueFd fresh(::open(port.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_TRUE(fresh.valid()) << what;
  EXPECT_EQ(::flock(fresh.get(), LOCK_EX | LOCK_NB), 0) << what << ": still locked";
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> Offscreen(const relaytest::TempPortsDir& ports) {
  return {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_CONFIG_HOME", ports.Root()}};
}

TEST(PanelProcess, EverySignalThatEndsItGivesThePortBack) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    const std::string what = strsignal(signal);
    relaytest::TempPortsDir ports;
    PtyPair board;
    ports.Link(1, board.SlavePath());
    GiveOwnSettings(board);

    ChildProcess panel({RELAYPANEL_EXE}, Offscreen(ports));
    // The scan's probe asks once; the board does not answer, so start-up asks
    // again on the port it keeps.
    ASSERT_EQ(board.BoardReceives(10, 30s), Bytes("ask//ask//")) << what;
    EXPECT_EQ(ExclusiveFlag(board), 1) << what << ": the panel holds COM1";

    panel.Signal(signal);
    ASSERT_EQ(panel.WaitForExit(30s), 0) << what;
    ExpectGivenBack(board, what);
  }
}

TEST(PanelProcess, LosingTheXServerGivesThePortBack) {
  const char* const xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  relaytest::TempPortsDir ports;
  PtyPair board;
  ports.Link(1, board.SlavePath());
  GiveOwnSettings(board);

  const std::string displayFile = ports.Root() + "/display";
  relaytest::ChildIo serverIo;
  serverIo.stdoutPath = displayFile;
  ChildProcess server({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-fp", "built-ins"}, {},
                      serverIo);
  std::string display;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream(displayFile) >> display;
    return !display.empty();
  }, 30s)) << "Xvfb did not start";

  ChildProcess panel({RELAYPANEL_EXE}, {{"DISPLAY", ":" + display},
                                        {"XDG_CONFIG_HOME", ports.Root()},
                                        {"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_EQ(board.BoardReceives(10, 30s), Bytes("ask//ask//"));
  ASSERT_EQ(ExclusiveFlag(board), 1);

  server.Signal(SIGKILL);
  ASSERT_TRUE(panel.WaitForExit(30s).has_value()) << "the panel outlived its X server";
  ExpectGivenBack(board, "after the X server died");
}

// Ports whose output never drains make the probing and the start-up query as
// slow as they may be; a SIGTERM while COM1 is held (in the scan, or in the
// start-up query after it) ends the panel, and every port is given back.
TEST(PanelProcess, ASignalDuringStartUpGivesEveryPortBack) {
  constexpr int kPorts = 20;
  relaytest::TempPortsDir ports;
  std::vector<std::unique_ptr<PtyPair>> stuck;
  for (int n = 1; n <= kPorts; ++n) {
    auto& port = stuck.emplace_back(std::make_unique<PtyPair>());
    GiveOwnSettings(*port);
    port->FillOutputQueue();
    ports.Link(n, port->SlavePath());
  }

  ChildProcess panel({RELAYPANEL_EXE}, Offscreen(ports));
  ASSERT_TRUE(WaitUntil([&] { return ExclusiveFlag(*stuck.front()) == 1; }, 30s))
      << "the scan never reached COM1";
  panel.Signal(SIGTERM);
  ASSERT_EQ(panel.WaitForExit(30s), 0);

  int probed = 0;
  for (int n = 0; n < kPorts; ++n) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(stuck[static_cast<std::size_t>(n)]->SlaveFd(), &tio), 0);
    if (::cfgetospeed(&tio) == B9600) ++probed;
    ExpectGivenBack(*stuck[static_cast<std::size_t>(n)], "COM" + std::to_string(n + 1));
  }
  EXPECT_GE(probed, 1);
}

}  // namespace
