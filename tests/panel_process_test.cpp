// The built relaypanel executable, offscreen, against a board played by the
// test on a pseudo-terminal mapped as COM1.
#include "child_process.h"
#include "posix_serial_platform.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

namespace {

using namespace std::chrono_literals;
using relaytest::ChildProcess;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PanelProcess, HoldsCom1FromStartUpAndGivesItBackOnClose) {
  relaytest::TempPortsDir ports;
  relaytest::PtyPair board;
  ports.Link(1, board.SlavePath());
  termios own{};
  ASSERT_EQ(::tcgetattr(board.SlaveFd(), &own), 0);
  own.c_cc[VMIN] = 4;
  own.c_cc[VTIME] = 9;
  ASSERT_EQ(::tcsetattr(board.SlaveFd(), TCSANOW, &own), 0);

  ChildProcess panel({RELAYPANEL_EXE}, {{"QT_QPA_PLATFORM", "offscreen"},
                                        {"XDG_CONFIG_HOME", ports.Root()}});
  // The scan's probe asks once, start-up asks again on the port it keeps.
  EXPECT_EQ(board.BoardReceives(10, 30s), Bytes("ask//ask//"));
  relay::PosixSerialPlatform platform;
  EXPECT_EQ(platform.Open("COM1"), relay::kInvalidHandle) << "the panel holds COM1";

  panel.Signal(SIGTERM);  // closes the window the normal way
  ASSERT_EQ(panel.WaitForExit(30s), 0);

  const relay::Handle again = platform.Open("COM1");
  EXPECT_NE(again, relay::kInvalidHandle) << "the port is free again";
  platform.Close(again);
  termios after{};
  ASSERT_EQ(::tcgetattr(board.SlaveFd(), &after), 0);
  EXPECT_EQ(after.c_cc[VMIN], 4);
  EXPECT_EQ(after.c_cc[VTIME], 9);
  EXPECT_EQ(::cfgetospeed(&after), B9600);
}

}  // namespace
