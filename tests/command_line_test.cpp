// The command lines of relaypanel and relayboard-sim: help, version, a wrong
// option and no display give the documented output and exit codes, and touch
// no window and no port.
#include "built_path.h"
#include "child_process.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using namespace std::chrono_literals;

// Table-driven: each row starts one program as a child process and compares its exit code and both
// output files. The pty stays linked as port 1 through all rows, so a single check after the loop
// covers writes from any of them.
TEST(CommandLine, HelpVersionWrongOptionsAndNoDisplay) {
  relaytest::TempPortsDir ports;
  relaytest::PtyPair board;
  ports.Link(1, board.SlavePath());
  struct Case {
    std::vector<std::string> argv;
    bool display;    // a display to use (offscreen), or none at all
    int exitCode;
    std::string out;  // stdout starts with this
    std::string err;  // stderr is exactly this
  };
  // Both paths come in as build-time macros, so the rows run the binaries of this build.
  const std::string panel = RELAYPANEL_EXE;
  const std::string sim = RELAYBOARD_SIM;
  const Case cases[] = {
      {{panel, "--help"}, false, 0, "Usage: relaypanel [OPTION]...\n", ""},
      {{panel, "-h"}, false, 0, "Usage: relaypanel [OPTION]...\n", ""},
      {{panel, "--version"}, false, 0, "relaypanel 1.0\n", ""},
      {{panel, "-V"}, true, 0, "relaypanel 1.0\n", ""},
      {{panel, "--bogus"}, true, 2, "", "relaypanel: unknown option --bogus (see relaypanel --help)\n"},
      {{panel, "COM1"}, true, 2, "", "relaypanel: unexpected argument COM1 (see relaypanel --help)\n"},
      {{panel, "-style"}, true, 2, "", "relaypanel: option -style needs a value (see relaypanel --help)\n"},
      {{panel, "--server", "pi.lan:8080"}, true, 2, "",
       "relaypanel: --server takes a URL: http://HOST:PORT or https://HOST:PORT (see relaypanel --help)\n"},
      {{panel, "--server"}, true, 2, "",
       "relaypanel: --server takes a URL: http://HOST:PORT or https://HOST:PORT (see relaypanel --help)\n"},
      {{panel}, false, 1, "",
       "relaypanel: cannot open a display: set DISPLAY or WAYLAND_DISPLAY, or run it as: "
       "xvfb-run relaypanel\n"},
      {{sim, "--help"}, false, 0, "Usage: relayboard-sim [--link PATH]", ""},
      {{sim, "--version"}, false, 0, "relayboard-sim 1.0\n", ""},
      {{sim, "--bogus"}, false, 2, "",
       "relayboard-sim: unknown option --bogus (see relayboard-sim --help)\n"},
      {{sim, "--silent", "--short"}, false, 2, "",
       "relayboard-sim: --silent and --short exclude each other (see relayboard-sim --help)\n"},
  };
  for (const Case& c : cases) {
    relaytest::ChildIo io;
    io.stdinNull = true;
    // All rows share these two files, so a row's output has to be read before the next child
    // starts.
    io.stdoutPath = ports.Root() + "/out";
    io.stderrPath = ports.Root() + "/err";
    // Rows without a display override DISPLAY and WAYLAND_DISPLAY, so a desktop session that runs
    // the tests cannot lend its own display to the child.
    const std::vector<std::pair<std::string, std::string>> environment =
        c.display ? std::vector<std::pair<std::string, std::string>>{{"QT_QPA_PLATFORM", "offscreen"}}
                  : std::vector<std::pair<std::string, std::string>>{
                        {"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    std::string what;
    // Shortens a path to its last part for the failure message. An argument without a slash stays
    // whole, because rfind then gives npos and npos + 1 wraps to 0.
    for (const std::string& a : c.argv) what += " " + a.substr(a.rfind('/') + 1);
    relaytest::ChildProcess child(c.argv, environment, io);
    // The exit has to come first, since the output files are complete only then. ASSERT ends the
    // whole test here, so later rows do not run after a wrong exit code.
    ASSERT_EQ(child.WaitForExit(30s), c.exitCode) << what;
    // Only the start of stdout is compared, so the help text may grow below its usage line. Stderr
    // has to match in full, and one extra warning fails the row.
    EXPECT_TRUE(relaytest::FileText(io.stdoutPath).starts_with(c.out)) << what << ": " << relaytest::FileText(io.stdoutPath);
    EXPECT_EQ(relaytest::FileText(io.stderrPath), c.err) << what;
  }
  EXPECT_EQ(board.BoardReceives(1, 50ms), std::vector<std::uint8_t>{}) << "a port was written to";
}

}  // namespace
