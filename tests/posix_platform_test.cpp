// The POSIX serial platform on real pseudo-terminals: the test plays the board
// on the master side, the link opens the slave through a ports directory.
#include "board_protocol.h"
#include "child_process.h"
#include "link_error.h"
#include "mount_namespace.h"
#include "port_names.h"
#include "port_scan.h"
#include "posix_serial_platform.h"
#include "pty_pair.h"
#include "serial_link.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using relaytest::PtyPair;
using relaytest::TempPortsDir;
using Clock = std::chrono::steady_clock;

struct RecordingPortList final : relay::PortListSink {
  void AddItem(const std::string& text) override { items.push_back(text); }
  void SetItemIndex(int) override {}
  std::vector<std::string> items;
};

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

  EXPECT_EQ(relay::Platform().Open("\\\\.\\COM1", relay::PortMap::ReadCurrent()),
            relay::kInvalidHandle)
      << "a held port must not open a second time, root or not";

  relay::ConfigurePort();
  relay::ClosePort();
  const relay::Handle again = relay::Platform().Open("COM1", relay::PortMap::ReadCurrent());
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

// How far past 20 ms a read runs is a benchmark figure (bench/).
TEST_F(PosixPort, ReadWithNothingArrivingWaitsOutTheTimeout) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  const auto start = Clock::now();
  relay::ReadReply();
  EXPECT_EQ(relay::ReplyCount, 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(PosixPort, ReadOnAHandleWithoutTimeoutsFailsAtOnce) {
  // A fresh open has no deadline of ours yet, and nothing will arrive: a read
  // must not wait for ever.
  const relay::Handle h = relay::Platform().Open("COM1", relay::PortMap::ReadCurrent());
  ASSERT_NE(h, relay::kInvalidHandle);
  relay::PortHandle = h;
  std::uint8_t buffer[relay::kReplySize];
  std::uint32_t got = 99;
  EXPECT_FALSE(relay::Platform().Read(h, buffer, relay::kReplySize, got));
  EXPECT_EQ(got, 0u);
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
    ASSERT_TRUE(relay::Platform().TransmitChar(relay::PortHandle, static_cast<char>(byte), 100));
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
  EXPECT_FALSE(relay::Platform().TransmitChar(h, 'x', 0)) << "a closed handle is never written";
  EXPECT_FALSE(relay::Platform().TransmitChar(STDOUT_FILENO, 'x', 0));
  EXPECT_FALSE(relay::Platform().Close(STDERR_FILENO));
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

int ExclusiveFlag(int fd) {
  int flag = -1;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &flag), 0);
  return flag;
}

// Another program's port (held with TIOCEXCL, as serial terminals do, or
// with flock) is closed again untouched, also for root, whose open the
// kernel lets past TIOCEXCL.
TEST_F(PosixPort, AnotherProgramsPortIsLeftUntouched) {
  struct Holder {
    const char* how;
    bool exclusive;
    bool locked;
  };
  for (const Holder holder : {Holder{"TIOCEXCL", true, false}, Holder{"flock", false, true},
                              Holder{"both", true, true}}) {
    PtyPair port;
    TempPortsDir dir;
    dir.Link(1, port.SlavePath());
    // The holder's own descriptor, with settings of its own.
    const relay::UniqueFd theirsFd(::open(port.SlavePath().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(theirsFd.valid());
    const struct {
      int fd;
    } theirs{theirsFd.get()};
    termios own{};
    ASSERT_EQ(::tcgetattr(theirs.fd, &own), 0);
    ::cfsetspeed(&own, B38400);
    own.c_cc[VMIN] = 3;
    ASSERT_EQ(::tcsetattr(theirs.fd, TCSANOW, &own), 0);
    ASSERT_EQ(::tcgetattr(theirs.fd, &own), 0);
    if (holder.locked) {
      ASSERT_EQ(::flock(theirs.fd, LOCK_EX | LOCK_NB), 0);
    }
    if (holder.exclusive) {
      ASSERT_EQ(::ioctl(theirs.fd, TIOCEXCL), 0);
    }

    relay::OpenPort("COM1");
    EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << holder.how;
    relay::ConfigurePort();
    relay::SendCommand("ask//");
    relay::ClosePort();
    RecordingPortList list;
    relay::ScanPorts(list);
    EXPECT_EQ(list.items, std::vector<std::string>{}) << holder.how;

    termios after{};
    ASSERT_EQ(::tcgetattr(theirs.fd, &after), 0);
    EXPECT_TRUE(SameSettings(own, after)) << holder.how << ": their settings changed";
    EXPECT_EQ(port.BoardReceives(1, std::chrono::milliseconds(50)), std::vector<std::uint8_t>{})
        << holder.how << ": something was written to their line";
    EXPECT_EQ(ExclusiveFlag(theirs.fd), holder.exclusive ? 1 : 0)
        << holder.how << ": their exclusive flag was changed";
  }
}

TEST_F(PosixPort, ExclusiveFlagIsSetWhileHeldAndClearedOnlyByItsSetter) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  EXPECT_EQ(ExclusiveFlag(board.SlaveFd()), 1);
  relay::ClosePort();
  EXPECT_EQ(ExclusiveFlag(board.SlaveFd()), 0) << "ours is cleared on close";
}

TEST_F(PosixPort, ConsolesAndTerminalMastersAreNeverOpened) {
  const char* const devices[] = {"/dev/ptmx", "/dev/pts/ptmx", "/dev/console", "/dev/tty",
                                 "/dev/tty0", "/dev/tty1"};
  int number = 2;
  for (const char* device : devices) {
    ports.Link(number, device);
    const std::string name = "COM" + std::to_string(number++);
    relay::OpenPort(name.c_str());
    EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << device;
  }
}

// The kernel's console, matched by its device number: a decoy terminal is
// made the console for this test alone, and reached through a link of
// another name.
TEST_F(PosixPort, TheActiveConsoleIsNeverOpened) {
  const std::string consoleList = ports.Root() + "/active";
  { std::ofstream(consoleList) << "tty0 ttyS0\n"; }
  relaytest::BindMount console(consoleList, "/sys/class/tty/console/active");
  relaytest::BindMount decoy(board.SlavePath(), "/dev/ttyS0");
  if (!console.Mounted() || !decoy.Mounted()) GTEST_SKIP() << "needs root for bind mounts";

  relay::OpenPort("COM1");  // com1 -> the decoy's own path
  EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle);
  ports.Link(2, "/dev/ttyS0");
  relay::OpenPort("COM2");
  EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle);
  EXPECT_EQ(board.BoardReceives(1, std::chrono::milliseconds(50)), std::vector<std::uint8_t>{});
}

// With a decoy terminal standing in for /dev/ttyS0, a ports directory that
// cannot be read, or that goes away while the program runs, must never lead
// to the fixed table's COM1.
TEST_F(PosixPort, ABrokenPortsDirectoryNeverReachesTheFixedTable) {
  PtyPair ttyS0;
  relaytest::BindMount decoy(ttyS0.SlavePath(), "/dev/ttyS0");
  if (!decoy.Mounted()) GTEST_SKIP() << "needs root for bind mounts";

  // Gone while running: COM1 was a board, and is picked again.
  relay::OpenPort("COM1");
  ASSERT_NE(relay::PortHandle, relay::kInvalidHandle);
  relay::ClosePort();
  std::filesystem::remove_all(ports.Ports());
  relay::OpenPort("COM1");
  EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << "vanished directory";
  relay::SendCommand("ask//");

  // A file where the directory should be, from the start.
  { std::ofstream(ports.Ports()) << "com1"; }
  relay::RedecidePortMapping();
  RecordingPortList list;
  relay::ScanPorts(list);
  EXPECT_EQ(list.items, std::vector<std::string>{}) << "unreadable directory";
  relay::OpenPort("COM1");
  EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << "unreadable directory";
  relay::SendCommand("ask//");

  EXPECT_EQ(ttyS0.BoardReceives(1, std::chrono::milliseconds(50)), std::vector<std::uint8_t>{});
}

// A port whose output never drains: the command gives up at the first
// character not taken and counts as not sent. (How long it takes is a
// benchmark figure.)
TEST_F(PosixPort, ACommandToAPortThatDoesNotDrainIsNotSent) {
  relay::OpenPort("COM1");
  relay::ConfigurePort();
  const relay::Handle h = relay::PortHandle;
  std::size_t filled = 0;
  while (relay::Platform().TransmitChar(h, 'x', 0)) ++filled;
  ASSERT_GT(filled, 0u);
  EXPECT_FALSE(relay::SendCommand("05+//"));
  EXPECT_EQ(board.BoardReceives(filled + 1, std::chrono::milliseconds(500)).size(), filled)
      << "no character of the command reached the board";
}

// Probing many ports at once gives what probing them one by one gives:
// boards, a silent port, a port whose output never drains, ports that do not
// open and a second name for one board. Each board is asked once per name,
// its answer stays with its port, and every port gets its own time-outs back
// and its exclusive flag cleared. Answers are on the line before the probe,
// so nothing here races the read window.
TEST_F(PosixPort, ProbingPortsTogetherGivesWhatOneByOneGives) {
  PtyPair silent;
  PtyPair stuck;
  PtyPair second;
  const auto ownSettings = [](const PtyPair& pty) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty.SlaveFd(), &tio), 0);
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 3;
    tio.c_cc[VTIME] = 7;
    ASSERT_EQ(::tcsetattr(pty.SlaveFd(), TCSANOW, &tio), 0);
  };
  for (const PtyPair* pty : {&board, &silent, &stuck, &second}) ownSettings(*pty);
  stuck.FillOutputQueue();
  board.BoardSends({0x81, 0x01});
  second.BoardSends({0x00, 0x01});
  ASSERT_TRUE(board.WaitUntilQueued(2));
  ASSERT_TRUE(second.WaitUntilQueued(2));

  ports.Link(2, silent.SlavePath());
  ports.Link(3, ports.Root() + "/missing");
  ports.Link(4, stuck.SlavePath());
  ports.Link(5, second.SlavePath());
  ports.Link(6, "/dev/zero");
  ports.Link(7, second.SlavePath());

  std::vector<int> candidates;
  for (int n = 1; n <= 10; ++n) candidates.push_back(n);
  const std::vector<relay::ProbedPort> found =
      relay::ProbePorts(relay::PanelLink(), candidates, relay::PortMap::ReadCurrent());

  struct Expected {
    int port;
    std::vector<std::uint8_t> reply;
  };
  const Expected expected[] = {
      {1, {0x81, 0x01}}, {2, {}}, {4, {}}, {5, {0x00, 0x01}}, {7, {}}};
  ASSERT_EQ(found.size(), std::size(expected));
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].port, expected[i].port);
    EXPECT_EQ(std::vector<std::uint8_t>(found[i].reply.begin(),
                                        found[i].reply.begin() + found[i].replyCount),
              expected[i].reply)
        << "COM" << found[i].port;
  }

  const std::vector<std::uint8_t> ask{'a', 's', 'k', '/', '/'};
  std::vector<std::uint8_t> askTwice = ask;
  askTwice.insert(askTwice.end(), ask.begin(), ask.end());
  EXPECT_EQ(board.BoardReceives(11, std::chrono::milliseconds(50)), ask);
  EXPECT_EQ(silent.BoardReceives(11, std::chrono::milliseconds(50)), ask);
  EXPECT_EQ(second.BoardReceives(11, std::chrono::milliseconds(50)), askTwice) << "COM5 and COM7";
  for (const PtyPair* pty : {&board, &silent, &stuck, &second}) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty->SlaveFd(), &tio), 0);
    EXPECT_EQ(tio.c_cc[VMIN], 3) << pty->SlavePath();
    EXPECT_EQ(tio.c_cc[VTIME], 7) << pty->SlavePath();
    EXPECT_EQ(ExclusiveFlag(pty->SlaveFd()), 0) << pty->SlavePath();
  }
  EXPECT_FALSE(relay::PortHeld());
}

// Every failed open says why, in plain words with the port and its device.
TEST_F(PosixPort, AFailedOpenSaysWhy) {
  const std::string root = ports.Root();
  { std::ofstream(root + "/plain-file") << "x"; }
  ports.Link(2, root + "/does-not-exist");
  ports.Link(3, root + "/plain-file");
  // Not /dev/null: the hidden serial ports are /dev/null here, and ttyS0 is
  // the console.
  ports.Link(4, "/dev/zero");
  ports.Link(5, "/dev/console");

  // Another program holds COM6 with flock.
  PtyPair held;
  ports.Link(6, held.SlavePath());
  const relaytest::FlockHolder holder(held.SlavePath());

  struct Case {
    const char* name;
    std::string said;  // the whole sentence, or its start when it ends in "..."
  };
  std::vector<Case> cases = {
      {"COM7", "COM7: no such port"},
      {"COM2", "COM2 (" + ports.Ports() + "/com2): no such port"},
      {"COM3", "COM3 (" + root + "/plain-file): not a serial port"},
      {"COM4", "COM4 (/dev/zero): not a serial port"},
      {"COM5", "COM5 (/dev/console): a system console or terminal, never used as a port"},
      {"COM6", "COM6 (" + held.SlavePath() + "): in use by another program (process ..."},
  };
  // Root opens through any permission; the user nobody does not.
  PtyPair closed;
  if (::geteuid() != 0) {
    ports.Link(8, closed.SlavePath());
    ASSERT_EQ(::chmod(closed.SlavePath().c_str(), 0), 0);
    cases.push_back({"COM8", "COM8 (" + closed.SlavePath() +
                                 "): permission denied: add yourself to the group dialout and "
                                 "log in again"});
  }
  for (const Case& c : cases) {
    relay::OpenPort(c.name);
    EXPECT_EQ(relay::PortHandle, relay::kInvalidHandle) << c.name;
    const std::string said = relay::DescribeLinkError(c.name, relay::LastLinkError());
    if (c.said.ends_with("...")) {
      EXPECT_TRUE(said.starts_with(c.said.substr(0, c.said.size() - 3))) << said;
    } else {
      EXPECT_EQ(said, c.said);
    }
  }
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
