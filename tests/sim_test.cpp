// The simulated board: its behaviour as a model, and relayboard-sim as a
// process on a pseudo-terminal.
#include "board_model.h"
#include "built_path.h"
#include "child_process.h"
#include "port_names.h"
#include "posix_serial_platform.h"
#include "pty_pair.h"
#include "relay_words.h"
#include "sim_board.h"
#include "sim_options.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using relaysim::BoardModel;
using Bytes = std::vector<std::uint8_t>;

// The view carries its length, so a std::string with a zero byte inside converts whole; a bare
// literal would end at its first zero byte.
Bytes B(std::string_view text) { return {text.begin(), text.end()}; }

TEST(BoardModel, ActsOnCommandsAndSkipsTheRest) {
  struct Case {
    std::vector<std::string> pieces;  // arriving one read at a time
    std::string states;
    Bytes reply;
  };
  // States read from relay 1 on the left, and a reply packs them the same way, highest bit first:
  // relays 9 and 16 on give 0x00, 0x81. Commands outside 01 to 16, with one digit, a wrong sign or
  // capitals must change nothing. The garbage piece passes its length, 16, because a zero byte
  // sits in it.
  const Case cases[] = {
      {{"05+//"}, "0000100000000000", {}},
      {{"16+//", "09+//", "ask//"}, "0000000010000001", {0x00, 0x81}},
      {{"on//", "12-//"}, "1111111111101111", {}},
      {{"on//off//"}, "0000000000000000", {}},
      {{"0", "1+", "/", "/a", "sk/", "/"}, "1000000000000000", {0x80, 0x00}},
      {{"17+//00+//1+//x5+//05*//ON//"}, "0000000000000000", {}},
      {{std::string("\xff\x00garbage//08+//", 16)}, "0000000100000000", {}},
      {{std::string(200, 'x'), "//08+//"}, "0000000100000000", {}},
      {{"ask//ask//"}, "0000000000000000", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    BoardModel board;
    Bytes reply;
    for (const std::string& piece : c.pieces) {
      // One Feed per piece makes the model carry an unfinished command from call to call; the
      // replies are joined, so it doesn't matter which piece completed a query.
      const auto reaction = board.Feed(B(piece));
      reply.insert(reply.end(), reaction.reply.begin(), reaction.reply.end());
    }
    EXPECT_EQ(board.StatesText(), c.states) << c.pieces.front();
    EXPECT_EQ(reply, c.reply) << c.pieces.front();
  }
}

TEST(BoardModel, AnswerModesAndChanges) {
  // 0x81 is relays 1 and 8, 0x01 is relay 16.
  const relay::RelayStates states = *relay::ParseHexStates("8101");
  EXPECT_EQ(BoardModel(states).StatesText(), "1000000100000001");
  EXPECT_EQ(BoardModel(states, BoardModel::Answer::FirstByteOnly).Feed(B("ask//")).reply, Bytes{0x81});
  EXPECT_TRUE(BoardModel(states, BoardModel::Answer::Silent).Feed(B("ask//")).reply.empty());
  BoardModel board(states);
  // `changed` tells whether a relay's state differs afterwards, not whether a valid command came
  // in.
  EXPECT_FALSE(board.Feed(B("01+//")).changed) << "relay 1 was on already";
  EXPECT_TRUE(board.Feed(B("01-//")).changed);
}

// A stall leaves queries unanswered but switches; a power cut takes nothing,
// not even half a command, and the power's return brings the power-on states.
TEST(BoardModel, StallsAndPowerCuts) {
  const relay::RelayStates powerOn = *relay::ParseHexStates("8000");
  BoardModel board(powerOn);
  board.SetStalled(true);
  EXPECT_TRUE(board.Feed(B("05+//ask//")).reply.empty());
  EXPECT_EQ(board.StatesText(), "1000100000000000");
  board.SetStalled(false);
  // Exactly two bytes: the query sent during the stall is not answered late. 0x88 is relay 1 from
  // the start and relay 5, switched while stalled.
  EXPECT_EQ(board.Feed(B("ask//")).reply, (Bytes{0x88, 0x00}));
  // Leaves half a command pending for the power cut to discard.
  EXPECT_EQ(board.Feed(B("09")).reply, Bytes{});
  board.SetPowered(false, powerOn);
  EXPECT_TRUE(board.Feed(B("+//ask//on//06+//")).reply.empty());
  EXPECT_EQ(board.StatesText(), "1000100000000000") << "nothing is taken without power";
  board.SetPowered(true, powerOn);
  EXPECT_EQ(board.StatesText(), "1000000000000000");
  // Had "09" survived the cut, "+//" would have completed it, and relay 9 would make the reply
  // 0x80, 0x80.
  EXPECT_EQ(board.Feed(B("+//ask//")).reply, (Bytes{0x80, 0x00})) << "the half command before the cut is gone";
}

TEST(SimOptions, Parse) {
  relaysim::SimOptions options;
  std::string error;
  const char* good[] = {"sim", "--link", "/x/com1", "--state", "00ff", "--short", "--delay", "40",
                        "--noise", "--log", "/x/log"};
  ASSERT_TRUE(relaysim::ParseSimOptions(11, good, options, error)) << error;
  EXPECT_EQ(options.linkPath, "/x/com1");
  EXPECT_EQ(options.answer, BoardModel::Answer::FirstByteOnly);
  EXPECT_EQ(options.delayMs, 40u);
  EXPECT_TRUE(options.noise);
  // "00ff" leaves the first byte clear and fills the second, so relays 9 to 16, indexes 8 to 15,
  // are on.
  EXPECT_TRUE(options.initial[15] && options.initial[8] && !options.initial[0]);
  // A missing value, states that are not hex, a negative delay, an unknown option, and the two
  // answer modes together in either order.
  for (const std::vector<const char*>& bad :
       {std::vector<const char*>{"sim", "--state"}, {"sim", "--state", "zz"},
        {"sim", "--delay", "-1"}, {"sim", "--frobnicate"}, {"sim", "--silent", "--short"},
        {"sim", "--short", "--silent"}}) {
    relaysim::SimOptions o;
    EXPECT_FALSE(relaysim::ParseSimOptions(static_cast<int>(bad.size()), bad.data(), o, error));
  }
}

// relayboard-sim started with its port linked as COM1 of a ports directory.
class SimProcess : public ::testing::Test {
 protected:
  // Starts the program, waits for its link and opens the port through it, so Send and Receive work
  // only after this. Returns void because the ASSERT macros leave the function without a value.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> argv{RELAYBOARD_SIM, "--link", link, "--log", logPath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    relaytest::ChildIo io;
    // Held open as a pipe because the program ends when this input closes; AnswerModes uses that
    // to stop it.
    io.stdinPipe = true;
    io.stdoutPath = outPath;
    sim = std::make_unique<relaytest::ChildProcess>(
        argv, std::vector<std::pair<std::string, std::string>>{},
        io);
    ASSERT_TRUE(relaytest::WaitForPath(link, 30s)) << "no link appeared";
    port = platform.Open("COM1", relay::PortMap::ReadCurrent());
    ASSERT_NE(port, relay::kInvalidHandle);
    relay::Dcb dcb;
    ASSERT_TRUE(platform.BuildDcb("9600,N,8,1", dcb) && platform.SetState(port, dcb));
  }
  // Runs after a failed assertion too, so the port may never have been opened; a test that closes
  // it itself must reset the handle.
  void TearDown() override {
    if (port != relay::kInvalidHandle) platform.Close(port);
  }
  void Send(std::string_view text) {
    for (const char c : text) ASSERT_TRUE(platform.TransmitChar(port, c, 100));
  }
  // Reads what arrives within `within` (up to `count` bytes).
  Bytes Receive(std::size_t count, std::chrono::milliseconds within) {
    relay::CommTimeouts t;
    t.ReadTotalTimeoutConstant = static_cast<std::uint32_t>(within.count());
    platform.SetTimeouts(port, t);
    // Cut down to the bytes that came, so a timeout shows as a shorter or empty result. The tests
    // for silence compare against an empty Bytes.
    Bytes buffer(count);
    std::uint32_t got = 0;
    platform.Read(port, buffer.data(), static_cast<std::uint32_t>(count), got);
    buffer.resize(got);
    return buffer;
  }

  // Declaration order matters: the paths below are built from `ports`, and members are destroyed
  // in reverse, so `sim` goes first and the directory last.
  relaytest::TempPortsDir ports;
  std::string link = ports.Ports() + "/com1";
  std::string logPath = ports.Root() + "/received.log";
  std::string outPath = ports.Root() + "/states.out";
  relay::PosixSerialPlatform platform;
  relay::Handle port = relay::kInvalidHandle;
  std::unique_ptr<relaytest::ChildProcess> sim;
};

TEST_F(SimProcess, PlaysTheBoardAndEndsOnSignal) {
  Start({"--state", "8101"});
  Send("ask//");
  EXPECT_EQ(Receive(2, 10s), (Bytes{0x81, 0x01}));
  // Splits one command over two sends; the next answer, 0x89, is 0x81 with relay 5's bit 0x08
  // added.
  Send("05");
  Send("+//ask//");
  EXPECT_EQ(Receive(2, 10s), (Bytes{0x89, 0x01}));
  Send("13+//");
  EXPECT_EQ(Receive(1, 200ms), Bytes{}) << "no answer to switching commands";

  sim->Signal(SIGTERM);
  ASSERT_EQ(sim->WaitForExit(30s), 0);
  // symlink_status looks at the link itself; following it would report a leftover link with no
  // target as absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "link removed";
  const std::string out = relaytest::FileText(outPath);
  EXPECT_NE(out.find(" relays 1000000100000001  on: 1 8 16\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" relays 1000100100000001  on: 1 5 8 16\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" relays 1000100100001001  on: 1 5 8 13 16\n"), std::string::npos) << out;
  // Every byte received, in hex after each line's time, then as text.
  std::istringstream log(relaytest::FileText(logPath));
  // `logged` and `text` are joined over all lines, because how the bytes are divided among lines
  // depends on how the reads fell.
  std::string line, logged, text;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string time, hex;
    // Taken off first so that the time is not parsed as a hex byte; the hex loop then stops at the
    // "|".
    fields >> time;
    while (fields >> hex && hex != "|") logged.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    std::string rest;
    std::getline(fields, rest);
    // Drops the single space after "|". The check for empty is needed because substr(1) on an
    // empty string throws.
    text += rest.substr(rest.empty() ? 0 : 1);
  }
  EXPECT_EQ(logged, "ask//05+//ask//13+//");
  EXPECT_EQ(text, "ask//05+//ask//13+//");
}

TEST_F(SimProcess, LogsUnknownCommandsAsSuch) {
  Start({});
  Send("x5+//17+//\x01//05+//ask//");
  // Only relay 5 switched. Waiting for this answer also shows that the commands before it were
  // handled before the signal is sent.
  EXPECT_EQ(Receive(2, 10s), (Bytes{0x08, 0x00}));
  sim->Signal(SIGTERM);
  ASSERT_EQ(sim->WaitForExit(30s), 0);
  const std::string log = relaytest::FileText(logPath);
  // The byte 0x01 is expected as "." in the message, being unprintable.
  for (const char* unknown : {"x5+", "17+", "."}) {
    EXPECT_NE(log.find(std::string(" ! unknown command \"") + unknown + "\"\n"), std::string::npos)
        << unknown << " in:\n" << log;
  }
  EXPECT_EQ(log.find("unknown command \"05+\""), std::string::npos);
}

// Started in the background of a shell (standard input /dev/null), the board
// keeps running until it is signalled; a failure says the system's reason.
TEST(SimLifetime, RunsUntilSignalledAndSaysWhyItCannot) {
  relaytest::TempPortsDir ports;
  const std::string link = ports.Ports() + "/com1";
  relaytest::ChildIo io;
  // /dev/null reports end of file at once, yet the program must keep running, unlike when a pipe
  // on its input is closed.
  io.stdinNull = true;
  relaytest::ChildProcess sim({RELAYBOARD_SIM, "--link", link}, {}, io);
  ASSERT_TRUE(relaytest::WaitForPath(link, 30s)) << "no link appeared";
  // nullopt means the wait ran out with the process still alive.
  EXPECT_EQ(sim.WaitForExit(300ms), std::nullopt) << "it ended by itself";
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.WaitForExit(30s), 0);

  relaytest::ChildIo failing;
  failing.stdinNull = true;
  failing.stderrPath = ports.Root() + "/stderr";
  relaytest::ChildProcess noLog({RELAYBOARD_SIM, "--log", ports.Root() + "/no/such/dir/log"}, {},
                                failing);
  EXPECT_EQ(noLog.WaitForExit(30s), 1);
  std::ifstream err(failing.stderrPath);
  std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;

  // Its own wait failing ends it with the reason, not silently.
  relaytest::ChildProcess noWait({RELAYBOARD_SIM}, relaytest::Preloaded(FAILING_POLL), failing);
  EXPECT_EQ(noWait.WaitForExit(30s), 1);
  // A new stream, since the first has already been read to its end.
  std::ifstream err2(failing.stderrPath);
  said.assign(std::istreambuf_iterator<char>(err2), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("relayboard-sim: cannot wait for the port: Cannot allocate memory"),
            std::string::npos) << said;
}

TEST_F(SimProcess, AnswerModes) {
  struct Case {
    std::vector<std::string> options;
    Bytes answer;
  };
  const Case cases[] = {{{"--short", "--state", "4000"}, {0x40}},
                        {{"--silent"}, {}},
                        {{"--delay", "150", "--state", "0001"}, {0x00, 0x01}}};
  for (const Case& c : cases) {
    // Each case runs its own process on the same link path. The previous one must have ended by
    // then, or the wait in Start could be met by the old link.
    Start(c.options);
    Send("ask//");
    const auto start = std::chrono::steady_clock::now();
    if (!c.answer.empty()) {
      EXPECT_EQ(Receive(c.answer.size(), 10s), c.answer) << c.options[0];
    }
    if (c.options[0] == "--delay") {
      // The clock starts only after Send returns, when part of the 150 ms may already have passed;
      // hence the bound of 140.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    }
    // For --silent this is the check itself, and for --short it shows that the second byte is
    // withheld rather than late.
    EXPECT_EQ(Receive(1, 200ms), Bytes{}) << c.options[0] << ": nothing more";
    platform.Close(port);
    // Keeps TearDown from closing the same handle again.
    port = relay::kInvalidHandle;
    sim->CloseStdin();  // standard input closing ends it too
    ASSERT_EQ(sim->WaitForExit(30s), 0) << c.options[0];
  }
}

TEST_F(SimProcess, NoiseArrivesUnasked) {
  Start({"--noise"});
  // No query was sent, so whatever arrives is noise.
  EXPECT_FALSE(Receive(1, 10s).empty());
}

// The tests' reading of a board's wire: a state query asked again at once
// is the only difference allowed.
TEST(SimBoardWire, AQueryAskedAgainAtOnceIsTheOnlyDifferenceAllowed) {
  struct Case {
    const char* got;
    const char* expected;
    bool same;
  };
  // The comparison is one-sided: `got` may repeat a query where `expected` has one, but may not
  // have fewer, so "ask//ask//ask//" matches "ask//ask//" while a single "ask//" in place of two
  // fails. A repeated switching command such as "05+//05+//" counts as a difference.
  const Case cases[] = {
      {"ask//05+//ask//", "ask//05+//ask//", true},
      {"ask//05+//ask//ask//", "ask//05+//ask//", true},
      {"ask//ask//05+//ask//ask//ask//", "ask//05+//ask//", true},
      {"ask//ask//ask//", "ask//ask//", true},
      {"", "", true},
      {"ask//05+//", "ask//05+//ask//", false},
      {"ask//05+//ask//", "ask//ask//05+//ask//", false},
      {"ask//05+//05+//ask//", "ask//05+//ask//", false},
      {"05+//ask//", "ask//05+//ask//", false},
      {"ask//05+//ask//06+//", "ask//05+//ask//", false},
      {"ask//", "", false},
      {"ask//05-//ask//", "ask//05+//ask//", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relaytest::SameButQueriesAskedAgain(c.got, c.expected), c.same) << c.got << " / " << c.expected;
  }
}

}  // namespace
