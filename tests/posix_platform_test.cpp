// The POSIX serial platform on real pseudo-terminals: the test plays the board
// on the master side, the link opens the slave through a ports directory.
#include "board_protocol.h"
#include "posix_serial_platform.h"
#include "pty_pair.h"
#include "serial_link.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using relaytest::PtyPair;
using relaytest::TempPortsDir;
using Clock = std::chrono::steady_clock;

class PosixPort : public ::testing::Test {
 protected:
  void SetUp() override {
    relay::SetPlatform(nullptr);
    relay::ResetLinkState();
    ports.Link(1, board.SlavePath());
  }
  void TearDown() override {
    if (relay::PortHandle > 0) relay::Platform().Close(relay::PortHandle);
  }
  termios SlaveSettings() const {
    termios tio{};
    EXPECT_EQ(::tcgetattr(board.SlaveFd(), &tio), 0);
    return tio;
  }
  static std::vector<std::uint8_t> Reply() {
    return {relay::ReplyBuffer.begin(), relay::ReplyBuffer.begin() + relay::ReplyCount};
  }

  TempPortsDir ports;
  PtyPair board;
};

TEST_F(PosixPort, OpenIsExclusiveUntilClosed) {
  relay::OpenPort("COM1");
  const relay::Handle first = relay::PortHandle;
  ASSERT_GT(first, 2);

  EXPECT_EQ(relay::Platform().Open("\\\\.\\COM1"), relay::kInvalidHandle)
      << "a held port must not open a second time, root or not";

  relay::ConfigurePort();
  relay::ClosePort();
  const relay::Handle again = relay::Platform().Open("COM1");
  EXPECT_NE(again, relay::kInvalidHandle);
  relay::Platform().Close(again);
}

TEST_F(PosixPort, AnythingButATerminalFailsAndIsLeftUntouched) {
  const std::string dir = ports.Root();
  const std::string file = dir + "/plain-file";
  { std::ofstream(file) << "keep me"; }
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ports.Link(2, dir + "/does-not-exist");  // broken link
  ports.Link(3, file);
  ports.Link(4, dir + "/fifo");
  ports.Link(5, dir);
  ports.Link(6, "/dev/null");  // a character device, but no terminal

  for (const char* name : {"COM2", "COM3", "COM4", "COM5", "COM6", "COM7"}) {
    relay::OpenPort(name);
    EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << name;
    relay::ConfigurePort();
    EXPECT_FALSE(relay::SendCommand("on//")) << name;
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(PosixPort, ConfiguredPortIs9600EightNoneOneRawWithoutFlowControl) {
  termios before = SlaveSettings();
  before.c_iflag |= IXON | IXOFF | ICRNL;
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_oflag |= OPOST;
  before.c_cflag |= CRTSCTS | PARENB | CSTOPB;
  before.c_cc[VMIN] = 3;
  before.c_cc[VTIME] = 7;
  ::cfsetspeed(&before, B38400);
  ASSERT_EQ(::tcsetattr(board.SlaveFd(), TCSANOW, &before), 0);

  relay::OpenPort("COM1");
  relay::ConfigurePort();
  const termios tio = SlaveSettings();
  EXPECT_EQ(::cfgetospeed(&tio), B9600);
  EXPECT_EQ(::cfgetispeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);

  relay::ClosePort();
  const termios after = SlaveSettings();
  EXPECT_EQ(after.c_cc[VMIN], 3) << "the port's own VMIN is back";
  EXPECT_EQ(after.c_cc[VTIME], 7) << "the port's own VTIME is back";
  EXPECT_EQ(::cfgetospeed(&after), B9600) << "the line settings stay";
}

TEST_F(PosixPort, ReadWithNothingArrivingEndsAfterTheTimeout) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  const auto start = Clock::now();
  relay::ReadReply();
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(relay::ReplyCount, 0u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
  EXPECT_LT(elapsed, std::chrono::milliseconds(900));
}

TEST_F(PosixPort, SixtyBytesWaitingGiveFiftyThenTen) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  std::vector<std::uint8_t> sixty(60);
  for (std::size_t i = 0; i < sixty.size(); ++i) sixty[i] = static_cast<std::uint8_t>(i);
  board.BoardSends(sixty);
  ASSERT_TRUE(board.WaitUntilQueued(60));

  relay::ReadReply();
  EXPECT_EQ(Reply(), std::vector<std::uint8_t>(sixty.begin(), sixty.begin() + 50));
  relay::ReadReply();
  EXPECT_EQ(Reply(), std::vector<std::uint8_t>(sixty.begin() + 50, sixty.end()));
}

TEST_F(PosixPort, EveryByteValuePassesUnchangedBothWays) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);

  for (const std::uint8_t byte : all) {
    ASSERT_TRUE(relay::Platform().TransmitChar(relay::PortHandle, static_cast<char>(byte)));
  }
  EXPECT_EQ(board.BoardReceives(all.size()), all);

  board.BoardSends(all);
  ASSERT_TRUE(board.WaitUntilQueued(all.size()));
  std::vector<std::uint8_t> received;
  while (received.size() < all.size()) {
    relay::ReadReply();
    ASSERT_GT(relay::ReplyCount, 0u);
    const auto chunk = Reply();
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(received, all);
}

TEST_F(PosixPort, DiscardInputDropsWaitingBytes) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  board.BoardSends({0x81, 0x01, 0x42});
  ASSERT_TRUE(board.WaitUntilQueued(3));
  relay::DiscardInput();
  relay::ReadReply();
  EXPECT_EQ(relay::ReplyCount, 0u);
}

TEST_F(PosixPort, BoardGoneMakesReadsAndSendsFailWithoutHanging) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  board.CloseBoard();

  const auto start = Clock::now();
  std::uint32_t got = 99;
  std::uint8_t buffer[relay::kReplySize];
  EXPECT_FALSE(relay::Platform().Read(relay::PortHandle, buffer, relay::kReplySize, got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(relay::SendCommand("05+//"));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(PosixPort, HandlesStayAboveTheStandardStreams) {
  // With standard input closed, the open's descriptor would be 0, which the
  // link takes for "no open tried yet".
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ::close(STDIN_FILENO);
  relay::OpenPort("COM1");
  const relay::Handle h = relay::PortHandle;
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  EXPECT_GT(h, 2);
  EXPECT_TRUE(relay::SendCommand("ask//"));
  EXPECT_EQ(board.BoardReceives(5), (std::vector<std::uint8_t>{'a', 's', 'k', '/', '/'}));
}

TEST_F(PosixPort, ClosedOrForeignHandlesAreRefused) {
  relay::OpenPort("COM1");
  const relay::Handle h = relay::PortHandle;
  relay::ClosePort();
  EXPECT_FALSE(relay::Platform().TransmitChar(h, 'x')) << "a closed handle is never written";
  EXPECT_FALSE(relay::Platform().TransmitChar(STDOUT_FILENO, 'x'));
  EXPECT_FALSE(relay::Platform().Close(STDERR_FILENO));
}

TEST(LineDefinition, Parses) {
  relay::PosixSerialPlatform platform;
  relay::Dcb dcb;
  dcb.fOutX = dcb.fOutxCtsFlow = true;
  ASSERT_TRUE(platform.BuildDcb("9600,N,8,1", dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.parity, relay::Parity::None);
  EXPECT_EQ(dcb.stopBits, relay::StopBits::One);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fOutX || dcb.fInX || dcb.fOutxCtsFlow);

  for (const char* bad : {"", "9600", "9600,N,8", "9600,N,8,1,x", "96OO,N,8,1", "9600,Q,8,1",
                          "9600,N,9,1", "9600,N,8,3", "-9600,N,8,1", "0,N,8,1"}) {
    relay::Dcb untouched;
    EXPECT_FALSE(platform.BuildDcb(bad, untouched)) << bad;
    EXPECT_EQ(untouched, relay::Dcb{}) << bad;
  }
}

}  // namespace
