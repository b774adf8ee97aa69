// relayctl against simulated boards on pseudo-terminals: the bytes each
// command puts on the wire, its output, and its exit code; and the parsing
// and planning of its arguments.
#include "built_path.h"
#include "child_process.h"
#include "command_line.h"
#include "pty_pair.h"
#include "relay_arguments.h"
#include "relay_words.h"
#include "relayctl_cases.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// A simulated board linked as COM<n>, logging what it receives.
class SimBoard : public relaytest::SimBoard {
 public:
  // Binds the simulator's path, so a test gives only the ports folder, the COM number and the
  // options that shape the board's behaviour.
  SimBoard(const relaytest::TempPortsDir& ports, int n, const std::vector<std::string>& options)
      : relaytest::SimBoard(RELAYBOARD_SIM, ports, n, options) {}
};

using Outcome = relaytest::Finished;

// Runs relayctl to its end, with at most 30 seconds for it, and hands back its exit code and both
// outputs. XDG_CONFIG_HOME points into the test's own folder, so the configuration is
// Root()/relaypanel/boards.toml and not the user's own; RELAYPANEL_PORT is set here too, so the
// caller's environment does not choose the port.
Outcome Relayctl(const relaytest::TempPortsDir& ports, std::vector<std::string> args) {
  // The arguments come by value: the program's path goes in front of a copy, and the tables of
  // cases stay as they are.
  args.insert(args.begin(), RELAYCTL);
  return relaytest::RunToEnd(args, Env{{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}},
                             ports.Root(), 30s);
}

TEST(Relayctl, CommandsOnTheWireAndTheirOutput) {
  for (const relaytest::RelayctlCase& c : relaytest::RelayctlCases()) {
    // Ports and board are new for each case: the state a case starts from, and the bytes logged,
    // owe nothing to the case before.
    relaytest::TempPortsDir ports;
    SimBoard board(ports, 1, {"--state", c.state});
    const Outcome run = Relayctl(ports, c.args);
    const std::string what = relaytest::RelayctlCaseName(c);
    EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
    EXPECT_EQ(run.out, relaytest::RelayctlOut(c, "COM1", board.Device())) << what;
    // Compared as a whole, so the order of the commands counts as much as their presence.
    EXPECT_EQ(board.Received(c.held), c.held) << what;
  }
}

// A device path relative to the working folder is the path it stands for,
// and -q is --quiet.
TEST(Relayctl, ADevicePathRelativeToTheWorkingFolder) {
  relaytest::TempPortsDir ports;
  // Four hex digits hold the sixteen relays, relay 1 in the highest bit: 8101 is 1000 0001 0000
  // 0001, so relays 1, 8 and 16 are on.
  SimBoard board(ports, 1, {"--state", "8101"});
  // relayctl runs in this test's working folder.
  const std::string relative = std::filesystem::relative(ports.Ports() + "/com1").string();
  // std::filesystem::relative follows symbolic links before it works out the way from the current
  // folder. Were the result absolute, the runs below would show nothing about relative paths.
  ASSERT_NE(relative.front(), '/');
  const Outcome json = Relayctl(ports, {"--port", relative, "--json", "status"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // rfind with position 0 matches only at the very start, so this is a test for a prefix. A port
  // given as a path has no COM name to show: "port" and "device" are both the device.
  EXPECT_EQ(json.out.rfind("{\"port\":\"" + board.Device() + "\",\"device\":\"" + board.Device() + "\"", 0), 0u)
      << json.out;
  const Outcome quiet = Relayctl(ports, {"-q", "--port", "./" + relative, "on", "2"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  // One board serves both runs and its log goes on: the first ask// is the status of the JSON run,
  // 02+//ask// the switching and its check by the quiet one.
  EXPECT_EQ(board.Received("ask//02+//ask//"), "ask//02+//ask//");
}

// A missed answer is asked for once more; a board that never answers is
// asked twice, no more, and counts as not answering.
TEST(Relayctl, AMissedAnswerIsAskedAgainOnce) {
  relaytest::TempPortsDir ports;
  // The simulator leaves one query unanswered, here the one that checks the switching.
  SimBoard missing(ports, 1, {"--miss", "1"});
  const Outcome verified = Relayctl(ports, {"on", "3"});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out, "0010000000000000  on: 3\n");
  // Only the query is repeated. 03+// goes out once, so a missed answer does not switch the relay
  // a second time.
  EXPECT_EQ(missing.Received("03+//ask//ask//"), "03+//ask//ask//");

  // The first board is still linked as COM1, so the run below has to name COM2.
  SimBoard silent(ports, 2, {"--silent"});
  const Outcome unanswered = Relayctl(ports, {"--port", "COM2", "status"});
  // Exit code 1 is for a board that was reached but did not answer or obey; 2 is for a faulty
  // command line or configuration, 3 for a port that fails.
  EXPECT_EQ(unanswered.exitCode, 1);
  EXPECT_EQ(unanswered.err, "relayctl: COM2 (" + silent.Device() + "): the board did not answer\n");
  EXPECT_EQ(silent.Received("ask//ask//"), "ask//ask//");
}

// The configuration file: a board by its name, relays by theirs (any case),
// the names in JSON; a broken file, or a board it does not have, switches
// nothing.
TEST(Relayctl, BoardsAndRelaysByTheirConfiguredNames) {
  relaytest::TempPortsDir ports;
  SimBoard board(ports, 2, {"--state", "0000"});
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before relayctl starts. An ofstream makes no folders, so relaypanel must exist by
  // now.
  std::ofstream(ports.Root() + "/relaypanel/boards.toml")
      << "[board.bench]\nport = \"COM2\"\n[board.bench.relay.5]\nname = \"Garage door\"\n";
  const Outcome named = Relayctl(ports, {"--board", "bench", "on", "garage DOOR", "1"});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  // The output lists relays by number, 1 before 5, while the wire keeps the order of the
  // arguments: 05+// for "garage DOOR", then 01+//.
  EXPECT_EQ(named.out, "1000100000000000  on: 1 5\n 5 on   Garage door\n");
  EXPECT_EQ(board.Received("05+//01+//ask//"), "05+//01+//ask//");
  // No --board here: the names are found through the port, as the board bench is configured on
  // COM2. "names" runs parallel to "relays", sixteen entries with an empty one for each relay
  // without a name.
  const Outcome json = Relayctl(ports, {"--port=COM2", "--json", "status"});
  EXPECT_EQ(json.out, "{\"port\":\"COM2\",\"device\":\"" + board.Device() +
                          "\",\"relays\":[true,false,false,false,true,false,false,false,false,false,"
                          "false,false,false,false,false,false],\"names\":[\"\",\"\",\"\",\"\","
                          "\"Garage door\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"]}\n");

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // Each of these is refused with exit code 2 and its exact message. The last one shows that the
  // message for an unknown relay also lists the names the board does have.
  const Refused refused[] = {
      {{"--board", "garage", "off", "5"}, "relayctl: no board garage in " + ports.Root() +
                                              "/relaypanel/boards.toml, nor in a relayctl serve (see relayctl --help)\n"},
      {{"--board", "bench", "--port", "COM2", "off", "5"},
       "relayctl: --board and --port exclude each other (see relayctl --help)\n"},
      {{"--board", "bench", "off", "Pump"},
       "relayctl: not a relay or a range of relays: Pump (relays are 1-16, or by name: 5 Garage door) (see relayctl --help)\n"},
  };
  for (const Refused& r : refused) {
    const Outcome run = Relayctl(ports, r.args);
    EXPECT_EQ(run.exitCode, 2) << r.err;
    EXPECT_EQ(run.err, r.err);
  }
  // Opening the file again empties it first, so only these three lines remain; the unknown key is
  // on the third, hence ":3:" in the message.
  std::ofstream(ports.Root() + "/relaypanel/boards.toml") << "[board.bench]\nport = \"COM2\"\nspeed = 1\n";
  // The port is given outright, so the command could do without the file, and it is refused all
  // the same.
  const Outcome broken = Relayctl(ports, {"--port", "COM2", "off", "5"});
  EXPECT_EQ(broken.exitCode, 2);
  EXPECT_EQ(broken.err, "relayctl: " + ports.Root() + "/relaypanel/boards.toml:3: board.bench.speed: unknown key\n");
  // The log still holds the bytes of the earlier runs, so the off command is searched for instead
  // of expecting an empty log.
  EXPECT_EQ(board.ReceivedNow().find("05-//"), std::string::npos) << "switched on a broken file";
}

// Interlocks and pulses from the configuration, as the board session
// enforces them: what reaches the board, and what relayctl says.
TEST(Relayctl, TheConfiguredRulesHold) {
  // Relays 3 and 4 exclude each other. Relay 5 is in no interlock, and it is the only one with a
  // pulse length of its own.
  const std::string config =
      "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Door\"\npulse = \"150ms\"\n"
      "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"100ms\"\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    // Everything the board receives in the run; empty where the request is refused, as then not
    // even a query goes out.
    std::string wire;
    std::string err;
  };
  // Switching relay 3 on needs the state of relay 4, so the board is asked first: ask//, 04-// for
  // the relay in the way, 03+//, and ask// to check. Relay 5 has no such partner, so pulse door
  // starts with 05+// at once. Asking for 3 and 4 together, also through "all", is refused instead
  // of choosing one. --quiet drops the message about relay 4, not the switching.
  const Case cases[] = {
      {{"on", "3"}, 0, "ask//04-//03+//ask//", "relayctl: relay 4 switched off first: it is interlocked with relay 3\n"},
      {{"on", "3", "4"}, 2, "", "relayctl: relays 3 and 4 are interlocked: at most one of them may be on; nothing sent\n"},
      {{"set", "3,4"}, 2, "", "relayctl: relays 3 and 4 are interlocked: at most one of them may be on; nothing sent\n"},
      {{"on", "all"}, 2, "", "relayctl: all on is refused: relays 3 and 4 are interlocked (at most one of them may be on); nothing sent\n"},
      {{"toggle", "3"}, 0, "ask//04-//03+//ask//", "relayctl: relay 4 switched off first: it is interlocked with relay 3\n"},
      {{"pulse", "door"}, 0, "05+//05-//ask//", ""},
      {{"pulse", "3", "50ms"}, 0, "ask//04-//03+//03-//ask//",
       "relayctl: relay 4 switched off first: it is interlocked with relay 3\n"},
      {{"--quiet", "on", "3"}, 0, "ask//04-//03+//ask//", ""},
      {{"pulse", "6"}, 2, "",
       "relayctl: relay 6 has no configured pulse length: give one (pulse 6 500ms), or set pulse in "
       "[board.bench.relay.6] of the configuration (see relayctl --help)\n"},
      {{"pulse", "6", "0ms"}, 2, "", "relayctl: not a length: 0ms (a whole number with ms, s, m or h, such as 500ms) (see relayctl --help)\n"},
      {{"pulse", "3-4"}, 2, "", "relayctl: pulse takes one relay (see relayctl --help)\n"},
  };
  // A fresh board for each case puts relay 4 back on, which the cases that switch it off first
  // depend on.
  for (const Case& c : cases) {
    relaytest::TempPortsDir ports;
    SimBoard board(ports, 1, {"--state", "1000"});  // relay 4 on
    std::ofstream(ports.Root() + "/relaypanel/boards.toml") << config;
    const Outcome run = Relayctl(ports, c.args);
    const std::string what = c.args.front() + " " + c.args.back();
    EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.err;
    EXPECT_EQ(run.err, c.err) << what;
    EXPECT_EQ(board.Received(c.wire), c.wire) << what;
  }
}

// Scenes and groups of the configuration: a scene asks the board first and
// is planned as one request under the interlock; a group stands for its
// relays where relays are named.
TEST(Relayctl, ScenesAndGroupsOfTheConfiguration) {
  // The scene's name has a space, so TOML needs it quoted as a key. Its "on" list mixes a number
  // with a configured name, and both must lead to relays.
  const std::string config =
      "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Door\"\n"
      "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"50ms\"\n"
      "[board.bench.scene.\"Movie night\"]\non = [3, \"Door\"]\noff = [16]\n"
      "[board.bench.group.lights]\nrelays = [1, 2]\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    // Offs go before ons: toggling the lights and relay 4 sends 04-// ahead of 01+// and 02+//,
    // although the group was named first.
    std::string wire;
    std::string out;
    std::string err;
  };
  // The scene starts from relays 4 and 16 on and ends with 3 and 5 on: 16 is in its off list, 4
  // gives way to 3. No relay is on both before and after, so the plan may start with off//: three
  // commands (off//, 03+//, 05+//) instead of four (two offs, two ons). Lights are relays 1 and 2,
  // outside the interlock, so "on" sends them without asking first, and 4 and 16 stay on.
  const Case cases[] = {
      // Relay 4 goes off with the all-off that starts the plan: said.
      {{"scene", "movie NIGHT"}, 0, "ask//off//03+//05+//ask//", "0010100000000000  on: 3 5\n 5 on   Door\n",
       "relayctl: relay 4 switched off first: it is interlocked with relay 3\n"},
      {{"on", "Lights"}, 0, "01+//02+//ask//", "1101000000000001  on: 1 2 4 16\n 5 off  Door\n", ""},
      {{"toggle", "lights", "4"}, 0, "ask//04-//01+//02+//ask//", "1100000000000001  on: 1 2 16\n 5 off  Door\n", ""},
      {{"scene", "lights"}, 2, "", "",
       "relayctl: no scene lights on the board bench in CONFIG (see relayctl --help)\n"},
      {{"scene", "a", "b"}, 2, "", "", "relayctl: scene takes one name, a scene of the configuration's (see relayctl --help)\n"},
  };
  for (const Case& c : cases) {
    relaytest::TempPortsDir ports;
    SimBoard board(ports, 1, {"--state", "1001"});  // relays 4 and 16 on
    const std::string path = ports.Root() + "/relaypanel/boards.toml";
    std::ofstream(path) << config;
    const Outcome run = Relayctl(ports, c.args);
    const std::string what = c.args.front() + " " + c.args.back();
    std::string err = c.err;
    // The temporary folder is not known when the table is written, so CONFIG, six characters,
    // stands in the expected text until the real path replaces it.
    if (const std::size_t at = err.find("CONFIG"); at != std::string::npos) err.replace(at, 6, path);
    EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << what;
    EXPECT_EQ(run.err, err) << what;
    EXPECT_EQ(board.Received(c.wire), c.wire) << what;
    if (c.exitCode != 0) {
      // Any byte at all would fail here, so a refused scene must not even ask the board for its
      // state.
      EXPECT_EQ(board.ReceivedNow(), "") << what << ": nothing is sent";
    }
  }
}

// A pulse ends with its relay off whatever ends it early: each ending
// signal (relayctl then ends by that signal), or says so when the board is
// gone.
TEST(Relayctl, APulseCutShortEndsOffOrSaysTheBoardIsGone) {
  // 0 is no signal here: it selects the case in which the board is unplugged.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, 0}) {
    relaytest::TempPortsDir ports;
    SimBoard board(ports, 1, {"--state", "0000"});
    relaytest::ChildIo io;
    io.stdinNull = true;
    // The child's output goes to files, since the test acts while it runs; they are read once it
    // has ended.
    io.stdoutPath = ports.Root() + "/out";
    io.stderrPath = ports.Root() + "/err";
    // Started directly, as Relayctl() returns only after the end. One hour is far beyond the 30
    // seconds waited below, so the pulse cannot end by itself within the test.
    relaytest::ChildProcess child({RELAYCTL, "pulse", "7", "1h"},
                                  Env{{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}}, io);
    // The relay must be on before the pulse is cut short; a signal sent sooner could end relayctl
    // with no pulse begun, and the case would show nothing.
    ASSERT_EQ(board.Received("07+//"), "07+//") << signal;
    if (signal != 0) {
      child.Signal(signal);
      // Death by a signal is counted as the shell does it, 128 plus the signal's number: 130 for
      // SIGINT (2), 143 for SIGTERM (15), 129 for SIGHUP (1).
      EXPECT_EQ(child.WaitForExit(30s), 128 + signal);
      // The off command is followed by a query, so an interrupted pulse is checked like one that
      // ran its full length.
      EXPECT_EQ(board.Received("07+//07-//ask//"), "07+//07-//ask//") << signal;
      EXPECT_EQ(relaytest::FileText(io.stdoutPath), "0000000000000000  on: none\n");
      // The message goes on with the time the pulse lasted, which differs from run to run, so only
      // the fixed part is looked for.
      EXPECT_NE(relaytest::FileText(io.stderrPath).find(": the pulse of relay 7 cut short after "),
                std::string::npos) << relaytest::FileText(io.stderrPath);
    } else {
      // With the board gone no off command can reach it. The run counts as a port failure, exit
      // code 3, and the message has to warn that relay 7 may still be on.
      board.Unplug();
      EXPECT_EQ(child.WaitForExit(30s), 3);
      EXPECT_EQ(relaytest::FileText(io.stderrPath),
                "relayctl: COM1 (" + ports.Root() + "/relaypanel/ports/com1): the board went away "
                "(unplugged?) during the pulse of relay 7: it may still be on\n");
    }
  }
}

// Without a configuration the object ends after "relays": there is no "names" key, unlike for a
// board with named relays. Relay 1 is the first element, so 8101 sets elements 1, 8 and 16 to
// true.
TEST(Relayctl, JsonForScripts) {
  relaytest::TempPortsDir ports;
  SimBoard board(ports, 1, {"--state", "8101"});
  const Outcome run = Relayctl(ports, {"--json", "status"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "{\"port\":\"COM1\",\"device\":\"" + board.Device() +
                         "\",\"relays\":[true,false,false,false,false,false,false,true,"
                         "false,false,false,false,false,false,false,true]}\n");
}

// Two ways to fail the check after switching: the silent board gives no answer, the stuck one
// answers but its relays do not move. Both end with exit code 1, and for the stuck board the
// message sets the wanted state beside the reported one.
TEST(Relayctl, BoardsThatDoNotAnswerOrDoNotObey) {
  relaytest::TempPortsDir ports;
  SimBoard silent(ports, 1, {"--silent"});
  SimBoard stuck(ports, 2, {"--stuck"});
  const std::string noAnswer = "relayctl: COM1 (" + silent.Device() + "): the board did not answer\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  // With --no-verify even the silent board yields exit code 0, since no answer is waited for;
  // stderr then says that nothing was verified. In the last case the port is a device path, so it
  // stands both as the name and in the brackets.
  const Case cases[] = {
      {{"status"}, 1, noAnswer},
      {{"on", "5"}, 1, noAnswer},
      {{"--no-verify", "on", "5"}, 0, "relayctl: not verified (--no-verify)\n"},
      {{"--port", "COM2", "on", "5"}, 1,
       "relayctl: COM2 (" + stuck.Device() +
           "): asked for 0000100000000000, the board reports 0000000000000000\n"},
      {{"--port", stuck.Device(), "on", "5"}, 1,
       "relayctl: " + stuck.Device() + " (" + stuck.Device() +
           "): asked for 0000100000000000, the board reports 0000000000000000\n"},
  };
  // Both boards serve all the cases, so only the exit code and stderr are compared here, not the
  // bytes on the wire.
  for (const Case& c : cases) {
    const Outcome run = Relayctl(ports, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
  }
}

// A port that fails under a command is a port failure (exit 3): the reason,
// the command, and what was sent before it, which may have switched relays.
TEST(Relayctl, APortThatFailsWhileSwitchingSaysWhyAndWhatWasSent) {
  relaytest::TempPortsDir ports;
  // A bare pseudo-terminal with no simulator behind it: nothing reads what is written, so the
  // queue filled below stays full.
  relaytest::PtyPair full;
  ports.Link(1, full.SlavePath());
  // Must come before the run: the queue is full when relayctl starts, so its very first command
  // cannot leave.
  full.FillOutputQueue();
  const Outcome run = Relayctl(ports, {"--no-verify", "on", "1", "2"});
  EXPECT_EQ(run.exitCode, 3);
  // 01+// is named as the command that failed, and since it was the first of the two, nothing was
  // sent before it. 02+// does not appear.
  EXPECT_EQ(run.err, "relayctl: COM1 (" + full.SlavePath() +
                         "): it takes nothing more: its output does not drain at 01+//; "
                         "nothing sent before it\n");
}

// A port that will not run at 9600 baud is given up before anything is sent
// on it, with the reason; its own time-outs are given back.
TEST(Relayctl, APortThatRefusesItsLineSettingsIsNotUsed) {
  relaytest::TempPortsDir ports;
  relaytest::PtyPair refusing;
  ports.Link(1, refusing.SlavePath());
  termios before{};
  ASSERT_EQ(::tcgetattr(refusing.SlaveFd(), &before), 0);
  // If the terminal already stood at 9600 baud, a refusal to change its speed would prove little,
  // so a different speed is a precondition of the test.
  ASSERT_NE(::cfgetospeed(&before), B9600);
  // Run without Relayctl(), as the environment needs more: a preloaded library that makes the line
  // settings fail. AddressSanitizer's runtime objects when another library is loaded ahead of it,
  // which LD_PRELOAD brings about; verify_asan_link_order=0 turns that check off.
  const Outcome run = relaytest::RunToEnd(
      {RELAYCTL, "on", "1"},
      Env{{"XDG_CONFIG_HOME", ports.Root()}, {"RELAYPANEL_PORT", ""}, {"LD_PRELOAD", REFUSING_LINE_SETTINGS},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
      ports.Root(), 30s);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.err, "relayctl: COM1 (" + refusing.SlavePath() + "): its line settings cannot be set: Invalid argument\n");
  // A single byte within the 300 ms would fail this: the port has to be given up before the first
  // command.
  EXPECT_TRUE(refusing.BoardReceives(1, 300ms).empty());
  termios after{};
  ASSERT_EQ(::tcgetattr(refusing.SlaveFd(), &after), 0);
  // VMIN and VTIME rule how long a read waits. They belong to the terminal and outlast the process
  // that set them, so relayctl must put them back even when it gives up.
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

// A configuration that cannot be read is a fault, as a broken one is: it may
// hold interlocks. Root searches any folder: the case runs as nobody.
TEST(Relayctl, AConfigurationBehindAnUnsearchableFolderSendsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches any folder";
  relaytest::TempPortsDir ports;
  SimBoard board(ports, 1, {"--state", "0000"});
  const std::string hidden = ports.Root() + "/private";
  const std::string path = ports.Root() + "/relaypanel/boards.toml";
  std::filesystem::create_directory(hidden);
  std::ofstream(hidden + "/boards.toml") << "[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [1, 2]\n";
  // boards.toml is a link into the private folder: the link itself can be seen, but following it
  // fails with "Permission denied" and not as a missing file.
  std::filesystem::create_symlink(hidden + "/boards.toml", path);
  // Only now, after the file and the link are made: without the search permission the test itself
  // could no longer create anything in the folder.
  std::filesystem::permissions(hidden, std::filesystem::perms::none);
  // A single command and the service are held to the same rule, with the same message and exit
  // code.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"on", "1", "2"},
                                               std::vector<std::string>{"serve", "--name", "bench", "--http", "127.0.0.1:8080",
                                                                        "--http-no-login"}}) {
    const Outcome run = Relayctl(ports, args);
    EXPECT_EQ(run.exitCode, 2) << args.front();
    EXPECT_EQ(run.err, "relayctl: " + path + ": cannot look at it: Permission denied\n") << args.front();
  }
  // The permissions are given back so that the folder's contents can be removed afterwards. The
  // loop above uses EXPECT, not ASSERT, so a failed check does not skip this line.
  std::filesystem::permissions(hidden, std::filesystem::perms::owner_all);
  EXPECT_EQ(board.ReceivedNow(), "");
}

TEST(Relayctl, PortsItCannotOpenAndWrongCommandLines) {
  relaytest::TempPortsDir ports;
  relaytest::PtyPair held;
  ports.Link(1, held.SlavePath());
  // Another program holds COM1 with flock.
  const relaytest::FlockHolder holder(held.SlavePath());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string errStart;
  };
  // COM1 is in use throughout, yet the faulty command lines give 2 and not 3: they are refused
  // before the port is opened. A port that is in use or missing gives 3, and so does a password
  // file that cannot be read.
  const Case cases[] = {
      {{"status"}, 3, "relayctl: COM1 (" + held.SlavePath() + "): in use by another program"},
      {{"--port", "COM7", "status"}, 3, "relayctl: COM7: no such port"},
      {{}, 2, "relayctl: name a command"},
      {{"frob"}, 2, "relayctl: unknown command frob"},
      {{"--frob", "status"}, 2, "relayctl: unknown option --frob"},
      {{"on", "17"}, 2, "relayctl: not a relay or a range of relays: 17"},
      {{"on", "6-3"}, 2, "relayctl: not a relay or a range of relays: 6-3"},
      {{"on"}, 2, "relayctl: name the relays"},
      {{"set", "12345"}, 2, "relayctl: not a state: 12345"},
      {{"--port", "LPT1", "status"}, 2, "relayctl: not a port: LPT1"},
      {{"serve", "--socket", "none"}, 2, "relayctl: serve needs --mqtt"},
      {{"serve", "--socket", "relative.sock"}, 2, "relayctl: --socket takes an absolute path"},
      {{"serve", "--log-level", "loud"}, 2, "relayctl: --log-level takes error, warning, notice, info or debug"},
      {{"--quiet", "serve"}, 2, "relayctl: serve comes first"},
      {{"serve", "--mqtt", "mqtt://u:p@h"}, 2, "relayctl: no user or password in the broker address"},
      {{"serve", "--mqtt", "mqtt://h", "--password", "x"}, 2, "relayctl: no password on the command line"},
      {{"serve", "--mqtt", "mqtt://127.0.0.1:1", "--username", "u", "--password-file",
        "/nonexistent/password"}, 3, "relayctl serve: cannot read the password file /nonexistent/password"},
  };
  for (const Case& c : cases) {
    const Outcome run = Relayctl(ports, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
    // The first newline must also be the last character, so each fault is told in exactly one
    // line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
  EXPECT_EQ(held.BoardReceives(1, 50ms), std::vector<std::uint8_t>{}) << "a held port was written to";
}

// The command line as one table reads it: options anywhere, values after
// the option or '=', help and version standing for the whole line.
TEST(RelayctlCommandLine, OptionsCommandsAndTheirFaults) {
  struct Case {
    std::vector<std::string> words;
    std::string parsed;  // port|board|config|json verify quiet|command|arguments, or "error: ..."
  };
  // "on 3 --port COM3 5" becomes the arguments "3 5": the option and its value are taken out from
  // between them. Verifying is on unless --no-verify is given, hence the 1 in "0 1 0". "-3" passes
  // as an argument here and is refused only when the relays are read. "serve" is special as the
  // command word alone; after "on" it is an ordinary argument.
  const Case cases[] = {
      {{"on", "3", "--port", "COM3", "5"}, "COM3|||0 1 0|on|3 5"},
      {{"--port=/dev/ttyUSB0", "--json", "--quiet", "status"}, "/dev/ttyUSB0|||1 1 1|status|"},
      {{"--board", "bench", "--config=/etc/b.toml", "--no-verify", "off", "all"}, "|bench|/etc/b.toml|0 0 0|off|all"},
      {{"toggle", "-3"}, "|||0 1 0|toggle|-3"},
      {{"--frob", "--help"}, "error: unknown option --frob"},
      {{"--json=1", "status"}, "error: unknown option --json=1"},
      {{"status", "--port"}, "error: --port needs a port, such as COM1 or /dev/ttyUSB0"},
      {{"status", "--config"}, "error: --config needs a value"},
      {{}, "error: name a command: list, status, on, off, set, toggle or pulse"},
      {{"frob"}, "error: unknown command frob"},
      {{"on", "serve"}, "|||0 1 0|on|serve"},
      {{"--json", "serve"}, "error: serve comes first: relayctl serve --mqtt URL ..."},
      {{"list", "1"}, "error: list takes no arguments"},
      {{"--board", "a", "--port", "COM1", "status"}, "error: --board and --port exclude each other"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto line = relayctl::ParseCommandLine(c.words, error);
    // Stands unless a parsed line replaces it, so one comparison covers both outcomes.
    std::string parsed = "error: " + error;
    if (line) {
      std::string arguments;
      for (const std::string& a : line->arguments) arguments += (arguments.empty() ? "" : " ") + a;
      // The flags are bools, which std::to_string writes as 1 or 0.
      parsed = line->port + "|" + line->board + "|" + line->config + "|" + std::to_string(line->json) + " " +
               std::to_string(line->verify) + " " + std::to_string(line->quiet) + "|" + relayctl::CommandWord(line->command) + "|" + arguments;
    }
    EXPECT_EQ(parsed, c.parsed) << (c.words.empty() ? "(nothing)" : c.words.front());
  }
  std::string error;
  // An unknown command gives way to a later -h, while "--frob --help" in the table is an error:
  // options are judged from left to right as they come, the command word only after them. In the
  // next line --version comes first, so --frob no longer matters.
  EXPECT_EQ(relayctl::ParseCommandLine({"frob", "-h"}, error)->asked, relayctl::CommandLine::Asked::Help);
  EXPECT_EQ(relayctl::ParseCommandLine({"--version", "--frob"}, error)->asked, relayctl::CommandLine::Asked::Version);
  // The help is written from the same table.
  const std::string help = relayctl::HelpText();
  // The leading newline ties each piece to the start of a line, so the indentation is checked too;
  // the last piece also pins where a long description wraps.
  for (const char* line : {"\n  --port PORT       COMn, or a device path", "\n  -h, --help        print this help and exit\n",
                           "\n  pulse RELAY [DURATION]\n                    switch a relay on",
                           "\n  --no-verify       do not ask the board afterwards (for boards that do not\n"
                           "                    answer); say so on stderr\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

// COM3 is not linked and does not appear, so a gap does not end the search. A port that opens but
// does not answer is still listed, and the exit code stays 0.
TEST(Relayctl, ListsEveryPortThatOpens) {
  relaytest::TempPortsDir ports;
  SimBoard first(ports, 1, {"--state", "8101"});
  SimBoard silent(ports, 2, {"--silent"});
  SimBoard fourth(ports, 4, {"--state", "0001"});
  const Outcome run = Relayctl(ports, {"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "COM1   " + first.Device() + "  answers  on: 1 8 16\n" +
                         "COM2   " + silent.Device() + "  no answer\n" +
                         "COM4   " + fourth.Device() + "  answers  on: 16\n");
}

TEST(RelayArguments, RelaysStatesAndPlans) {
  // The words every program shares: relay numbers, hex states, device paths.
  const std::pair<const char*, std::optional<int>> numbers[] = {
      {"1", 1}, {"9", 9}, {"16", 16}, {"0", std::nullopt}, {"17", std::nullopt}, {"05", std::nullopt},
      {"+5", std::nullopt}, {" 5", std::nullopt}, {"", std::nullopt}, {"100", std::nullopt}, {"1a", std::nullopt}};
  // Only the plain decimal form counts: a leading zero, a sign or a space is refused, although
  // each would give 5 as a number.
  for (const auto& [text, number] : numbers) EXPECT_EQ(relay::ParseRelayNumber(text), number) << text;
  // Exactly four hex digits, with one 0x in front at most: three or five digits, a doubled prefix
  // or a space before them are refused.
  for (const char* bad : {"", "810", "81011", "81g1", " 810", "0x", "0x810", "x8101", "0x0x8101", "00x8101"}) {
    EXPECT_FALSE(relay::ParseHexStates(bad)) << bad;
  }
  for (const char* good : {"8101", "0x8101", "0X8101"}) {
    EXPECT_EQ(relay::OnRelaysText(*relay::ParseHexStates(good)), "1 8 16") << good;
  }
  // Digits in either case: c0Ff is 1100 0000 1111 1111, so relays 1 and 2, and then 9 to 16.
  EXPECT_EQ(relay::OnRelaysText(*relay::ParseHexStates("c0Ff")), "1 2 9 10 11 12 13 14 15 16");
  EXPECT_TRUE(relay::IsDevicePath("/dev/ttyUSB0"));
  EXPECT_FALSE(relay::IsDevicePath("COM3"));
  EXPECT_FALSE(relay::IsDevicePath("dev/ttyUSB0"));

  std::string error;
  // Writes a selection as text so that the order shows: the relays stay as they were named, and a
  // repeated one counts once. "3-6", "1", "4" gives 3 4 5 6 1, the 4 being in the range already.
  const auto relays = [&](std::vector<std::string> words) {
    const auto selection = relay::ParseRelays(words, error);
    if (!selection) return std::string("error");
    if (selection->all) return std::string("all");
    std::string text;
    for (const int r : selection->relays) text += std::to_string(r) + " ";
    return text;
  };
  EXPECT_EQ(relays({"5"}), "5 ");
  EXPECT_EQ(relays({"3-6", "1", "4"}), "3 4 5 6 1 ");
  EXPECT_EQ(relays({"16", "1-1"}), "16 1 ");
  EXPECT_EQ(relays({"all"}), "all");
  // A range needs both its ends, the lower first, and "all" stands alone; an empty list is an
  // error too, not "no relays".
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {"0"}, {"17"}, {"05"}, {"6-3"}, {"1-"}, {"-3"}, {"all", "1"}, {"x"}}) {
    EXPECT_EQ(relays(bad), "error") << (bad.empty() ? "" : bad.front());
  }

  // A state is four hex digits, a list of relays with commas, or none. "0" is refused as it is
  // neither four digits nor a relay.
  const auto state = [](std::string_view text) {
    const auto parsed = relay::ParseState(text);
    return parsed ? relay::OnRelaysText(*parsed) : std::string("error");
  };
  EXPECT_EQ(state("8101"), "1 8 16");
  EXPECT_EQ(state("FFff"), "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  EXPECT_EQ(state("1,3,16"), "1 3 16");
  EXPECT_EQ(state("none"), "none");
  for (const char* bad : {"", "810", "81011", "81g1", "1,,3", "1,17", ",1", "0"}) {
    EXPECT_EQ(state(bad), "error") << bad;
  }

  // Whole-board plans never switch a relay that stays as it is, not even for
  // the time of a few commands: an all-command starts a plan only when no
  // relay keeps its state through it.
  struct Plan {
    const char* target;
    // Empty when the board's state is not known, which is not the same as "0000": a board known to
    // be all off needs commands only for the relays to switch on.
    std::optional<const char*> current;
    std::vector<std::string> commands;
  };
  const std::vector<std::string> each8001 = {"01+//", "02-//", "03-//", "04-//", "05-//", "06-//", "07-//", "08-//",
                                             "09-//", "10-//", "11-//", "12-//", "13-//", "14-//", "15-//", "16+//"};
  // 7f00 has relays 2 to 8 on. To reach 0001 one by one takes seven offs and an on; none of them
  // stays on, so off// and 16+// do it in two. From 4000 both ways take two commands, and the
  // single ones win. From 8101 to 00ff relay 16 stays on and 2 to 7 stay off, which rules out
  // off// and on// alike, leaving nine single commands.
  const Plan plans[] = {
      // Not known before: all-off or all-on only as the whole target, else
      // every relay its own command.
      {"0000", std::nullopt, {"off//"}},
      {"ffff", std::nullopt, {"on//"}},
      {"8001", std::nullopt, each8001},
      {"7fff", std::nullopt, {"01-//", "02+//", "03+//", "04+//", "05+//", "06+//", "07+//", "08+//",
                              "09+//", "10+//", "11+//", "12+//", "13+//", "14+//", "15+//", "16+//"}},
      {"8101", "8101", {}},
      {"8001", "8101", {"08-//"}},
      {"ffff", "0000", {"on//"}},
      {"00ff", "8101", {"01-//", "08-//", "09+//", "10+//", "11+//", "12+//", "13+//", "14+//", "15+//"}},
      // A restore after a power cut (all off) once flashed 3, 8, 10, 12 and
      // 15 with on//: now the eleven ons.
      {"dead", "0000", {"01+//", "02+//", "04+//", "05+//", "06+//", "07+//", "09+//", "11+//", "13+//", "14+//", "16+//"}},
      // set 1-9 from all off once flashed 10-16.
      {"ff80", "0000", {"01+//", "02+//", "03+//", "04+//", "05+//", "06+//", "07+//", "08+//", "09+//"}},
      // Relay 1 (a pump) on throughout: once off// 01+// 16+//.
      {"8001", "ff00", {"02-//", "03-//", "04-//", "05-//", "06-//", "07-//", "08-//", "16+//"}},
      // Nothing on throughout: off// first is glitch-free and shorter.
      {"0001", "7f00", {"off//", "16+//"}},
      // Nothing off throughout: on// first.
      {"fffe", "0001", {"on//", "16-//"}},
      // A tie keeps to the relays' own commands.
      {"0001", "4000", {"02-//", "16+//"}},
  };
  for (const Plan& p : plans) {
    // An unknown state is passed on as an empty optional, which makes PlanCommands give every
    // relay its command unless the target is all on or all off.
    const auto current = p.current ? relay::ParseState(*p.current) : std::nullopt;
    EXPECT_EQ(relay::PlanCommands(*relay::ParseState(p.target), current), p.commands)
        << p.target << " from " << (p.current ? *p.current : "unknown");
  }
}

}  // namespace
