// relayctl.exe, the Windows build, under Wine against simulated boards on
// pseudo-terminals, every Wine run inside tests/wine-shield: the bytes each
// command puts on the wire, its output and exit code, and the reasons it
// gives for ports it cannot use.
#include "built_path.h"
#include "child_process.h"
#include "pty_pair.h"
#include "relayctl_cases.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

class SimBoard : public relaytest::SimBoard {
 public:
  SimBoard(const relaytest::TempPortsDir& ports, int n, const std::vector<std::string>& options)
      : relaytest::SimBoard(RELAYBOARD_SIM, ports, n, options) {}
};

using Outcome = relaytest::Finished;

// COM number and what Wine is to take as that port.
using Coms = std::vector<std::pair<int, std::string>>;

// Runs `script` with bash under the shield, in the ports' temporary folder;
// relayctl.exe is $RELAYCTL.
Outcome UnderWine(const relaytest::TempPortsDir& ports, const Coms& coms, const std::string& script) {
  std::vector<std::string> argv{WINE_SHIELD, "--prefix", WINE_PREFIX};
  for (const auto& [n, device] : coms) {
    argv.push_back("--com");
    argv.push_back(std::to_string(n) + "=" + device);
  }
  for (const std::string word : {"--", "/bin/bash", "-c"}) argv.push_back(word);
  argv.push_back("cd '" + ports.Root() + "' || exit 1\n" + script);
  return relaytest::RunToEnd(argv, {{"RELAYCTL", RELAYCTL_EXE}}, ports.Root(), 240s);
}

// relayctl.exe with `args`, each word quoted for bash.
Outcome Relayctl(const relaytest::TempPortsDir& ports, const Coms& coms, const std::vector<std::string>& args) {
  std::string script = "wine64 \"$RELAYCTL\"";
  for (const std::string& arg : args) script += " '" + arg + "'";
  return UnderWine(ports, coms, script);
}

// The start of a script: relayctl.exe pulses relay 4 of COM3 for 60 s in the
// background ($pulse, its output in pulse.out and pulse.err), and the script
// goes on once the on command ("+", 2b) is in the board's log: the port is
// held from then on.
std::string StartPulse(const relaytest::TempPortsDir& ports) {
  return "wine64 \"$RELAYCTL\" --port COM3 pulse 4 60s >pulse.out 2>pulse.err & pulse=$!\n"
         "for i in $(seq 600); do grep -q ' 2b ' '" + ports.Root() + "/com3.log' && break; sleep 0.1; done\n";
}

// The Wine prefix, made once before the cases (the shield makes it the
// first time it runs, which takes a minute or more on a busy machine):
// a case's own limit then counts only its own work.
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    relaytest::TempPortsDir ports;
    const Outcome made = relaytest::RunToEnd({WINE_SHIELD, "--prefix", WINE_PREFIX, "--", "/bin/true"}, {},
                                             ports.Root(), 1300s);
    if (made.exitCode == 77) return;  // no Wine here: every case skips
    ASSERT_EQ(made.exitCode, 0) << "the Wine prefix " << WINE_PREFIX << " could not be made:\n" << made.err;
  }
};
[[maybe_unused]] const ::testing::Environment* const kWinePrefix =
    ::testing::AddGlobalTestEnvironment(new WinePrefix);

// Its output is Windows text: every line ends in CR LF.
class WindowsRelayctl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(std::string(RELAYCTL_EXE).c_str(), X_OK) != 0) {
      GTEST_SKIP() << RELAYCTL_EXE << " is not built: cmake --preset windows && cmake --build --preset windows";
    }
  }
};

TEST_F(WindowsRelayctl, CommandsOnTheWireAndTheirOutput) {
  for (const relaytest::RelayctlCase& c : relaytest::RelayctlCases()) {
    if (!c.windows) continue;
    relaytest::TempPortsDir ports;
    SimBoard board(ports, 3, {"--state", c.state});
    std::vector<std::string> args{"--port", "COM3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Relayctl(ports, {{3, board.Device()}}, args);
    const std::string what = relaytest::RelayctlCaseName(c);
    EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
    // Windows text: every line ends in CR LF.
    std::string out = relaytest::RelayctlOut(c, "COM3", "\\\\\\\\.\\\\COM3");
    for (std::size_t at = 0; (at = out.find('\n', at)) != std::string::npos; at += 2) out.insert(at, "\r");
    EXPECT_EQ(run.out, out) << what;
    EXPECT_EQ(board.Received(c.held), c.held) << what;
  }
}

// The configuration file: a board by its name, a relay by its name.
TEST_F(WindowsRelayctl, BoardsAndRelaysByTheirConfiguredNames) {
  relaytest::TempPortsDir ports;
  SimBoard board(ports, 3, {"--state", "0000"});
  const std::string config = ports.Root() + "/boards.toml";
  std::ofstream(config) << "[board.bench]\nport = \"COM3\"\n[board.bench.relay.5]\nname = \"Garage door\"\n";
  const Outcome run =
      Relayctl(ports, {{3, board.Device()}}, {"--config", config, "--board", "bench", "on", "garage DOOR"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "0000100000000000  on: 5\r\n 5 on   Garage door\r\n");
  EXPECT_EQ(board.Received("05+//ask//"), "05+//ask//");
}

// No bridge in the Windows build: serve says so and switches nothing.
TEST_F(WindowsRelayctl, ServeIsNotInThisBuild) {
  relaytest::TempPortsDir ports;
  const Outcome serve = Relayctl(ports, {}, {"serve", "--mqtt", "mqtt://127.0.0.1", "--port", "COM3"});
  EXPECT_EQ(serve.exitCode, 2);
  EXPECT_EQ(serve.out, "");
  EXPECT_EQ(serve.err,
            "relayctl: serve is not part of this build (no MQTT or web server here); run it on Linux "
            "(see relayctl --help)\r\n");
}

// The ports Windows lists, each asked once; a port that is no serial line
// is not listed, and says why.
TEST_F(WindowsRelayctl, ListProbesThePortsWindowsHas) {
  relaytest::TempPortsDir ports;
  SimBoard answering(ports, 3, {"--state", "8101"});
  SimBoard silent(ports, 4, {"--silent"});
  const Outcome list = Relayctl(
      ports, {{3, answering.Device()}, {4, silent.Device()}, {5, "/dev/null"}}, {"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out,
            "COM3   \\\\.\\COM3  answers  on: 1 8 16\r\n"
            "COM4   \\\\.\\COM4  no answer\r\n");
  EXPECT_NE(list.err.find("relayctl: COM5: not a serial port\r\n"), std::string::npos) << list.err;
  EXPECT_EQ(answering.Received("ask//"), "ask//");
  EXPECT_EQ(silent.Received("ask//"), "ask//");
}

TEST_F(WindowsRelayctl, PortsItCannotUseSayWhy) {
  relaytest::TempPortsDir ports;
  SimBoard silent(ports, 4, {"--silent"});
  struct Case {
    std::string port;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases{
      {"COM7", 3, "relayctl: COM7: no such port\r\n"},
      {"COM5", 3, "relayctl: COM5: not a serial port\r\n"},
      {"COM4", 1, "relayctl: COM4: the board did not answer\r\n"},
  };
  for (const Case& c : cases) {
    const Outcome run =
        Relayctl(ports, {{4, silent.Device()}, {5, "/dev/null"}}, {"--port", c.port, "on", "2"});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.port;
    EXPECT_EQ(run.err, c.err) << c.port;
    EXPECT_EQ(run.out, "") << c.port;
  }
  // Only the silent board was written to: switched, then asked twice.
  EXPECT_EQ(silent.Received("02+//ask//ask//"), "02+//ask//ask//");
}

// A second relayctl.exe does not get a port the first holds (here during a
// pulse); Ctrl+C then ends the pulse with the relay off.
TEST_F(WindowsRelayctl, APortAnotherRelayctlHoldsIsNotOpened) {
  relaytest::TempPortsDir ports;
  SimBoard board(ports, 3, {"--state", "0000"});
  const Outcome run = UnderWine(ports, {{3, board.Device()}},
                                StartPulse(ports) +
                                    "wine64 \"$RELAYCTL\" --port COM3 status; echo \"second: $?\"\n"
                                    "kill -INT $pulse; wait $pulse; echo \"holder: $?\"\n"
                                    "cat pulse.out; cat pulse.err >&2\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The second: exit 3, nothing sent. The holder: ended as by Ctrl+C
  // (STATUS_CONTROL_C_EXIT, whose low byte Wine gives as the status).
  EXPECT_EQ(run.out, "second: 3\nholder: 58\n0000000000000000  on: none\r\n");
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "relayctl: COM3: in use by another program\r\n");
  EXPECT_NE(run.err.find("relayctl: Ctrl+C: the pulse of relay 4 cut short after "), std::string::npos)
      << run.err;
  EXPECT_EQ(board.Received("04+//04-//ask//"), "04+//04-//ask//");
}

// The board unplugged during a pulse: the wait notices, and says the relay
// may still be on.
TEST_F(WindowsRelayctl, AnUnplugDuringAPulseIsSaid) {
  relaytest::TempPortsDir ports;
  SimBoard board(ports, 3, {"--state", "0000"});
  const Outcome run = UnderWine(ports, {{3, board.Device()}},
                                StartPulse(ports) + "kill " + std::to_string(board.Pid()) + "\n" +
                                    "wait $pulse; echo \"pulse: $?\"; cat pulse.err >&2\n");
  EXPECT_EQ(run.out, "pulse: 3\n");
  EXPECT_NE(run.err.find("relayctl: COM3: the board went away (unplugged?) during the pulse of relay 4: "
                         "it may still be on\r\n"),
            std::string::npos)
      << run.err;
}

// The shield itself: inside it the machine's serial ports and consoles are
// the null device; a port that is neither a pseudo-terminal nor /dev/null is
// refused before Wine starts.
TEST(WineShield, HidesTheMachinesPortsAndRefusesOtherDevices) {
  relaytest::TempPortsDir ports;
  const Outcome inside = UnderWine(
      ports, {}, "shopt -s nullglob; stat -L -c '%n %t:%T' /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/console /dev/tty /dev/tty[0-9]*");
  EXPECT_EQ(inside.exitCode, 0) << inside.err;
  EXPECT_NE(inside.out.find("/dev/console 1:3\n"), std::string::npos) << inside.out;
  EXPECT_NE(inside.out.find("/dev/tty 1:3\n"), std::string::npos) << inside.out;
  std::istringstream lines(inside.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.ends_with(" 1:3")) << line;
  }

  const std::string started = ports.Root() + "/started";
  const Outcome refused = UnderWine(ports, {{3, "/dev/zero"}}, "touch '" + started + "'");
  EXPECT_EQ(refused.exitCode, 125);
  EXPECT_EQ(refused.err,
            "wine-shield: COM3: /dev/zero is neither a pseudo-terminal nor /dev/null; Wine not started\n");
  EXPECT_FALSE(std::filesystem::exists(started));
}

}  // namespace
