// relayctl through a running relayctl serve on its local socket, against a
// simulated board: what reaches the board (the service's commands and its
// one verifying query, nothing of relayctl's own), relayctl's output and
// exit status as when it holds the port, who may use the socket, and the
// socket's life (a killed serve's replaced, a running one's not taken).
#include "built_path.h"
#include "child_process.h"
#include "http_client.h"
#include "pty_pair.h"
#include "relayctl_cases.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// A board at COM1 and a serve holding it. The serve's configuration is its
// own file (--config), so relayctl here knows no rule of it: refusals come
// from the service.
class ServedBoard {
 public:
  explicit ServedBoard(const std::string& state, const std::vector<std::string>& simOptions = {},
                       const std::string& config = "[board.bench]\nport = \"COM1\"\n")
      : runtime_(ports_.Root() + "/run"), serveConfig_(ports_.Root() + "/serve.toml") {
    std::filesystem::create_directories(runtime_);
    std::ofstream(serveConfig_) << config;
    std::vector<std::string> options{"--state", state};
    options.insert(options.end(), simOptions.begin(), simOptions.end());
    board_ = std::make_unique<relaytest::SimBoard>(RELAYBOARD_SIM, ports_, 1, options);
  }

  // Starts serve; true once it listens and holds the board's port (10 s at
  // most). Nothing is asked of it meanwhile, so that the board gets only
  // its first query.
  bool StartServe() {
    const std::size_t holdings = Holdings();
    serve_ = std::make_unique<relaytest::ChildProcess>(
        std::vector<std::string>{RELAYCTL, "serve", "--config", serveConfig_, "--poll", "0"}, Environment(),
        relaytest::ChildIo{false, "", true, ServeLogPath()});
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (std::filesystem::exists(Socket()) && Holdings() > holdings) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t Holdings() const {
    const std::string log = ServeLog();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("bench: holding", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  relaytest::Finished Run(std::vector<std::string> args, const std::vector<std::string>& before = {}) const {
    args.insert(args.begin(), RELAYCTL);
    args.insert(args.begin(), before.begin(), before.end());
    const std::string folder = ports_.Root() + "/run-" + std::to_string(++runs_);
    std::filesystem::create_directories(folder);
    return relaytest::RunToEnd(args, Environment(), folder, 30s);
  }

  Env Environment() const {
    return {{"XDG_CONFIG_HOME", ports_.Root()}, {"XDG_RUNTIME_DIR", runtime_}, {"RELAYPANEL_PORT", ""},
            {"RELAYPANEL_SERVER", ""}};
  }
  std::string Socket() const { return runtime_ + "/relaypanel/serve.sock"; }
  std::string ServeLogPath() const { return ports_.Root() + "/serve.log"; }
  std::string ServeLog() const { return relaytest::FileText(ServeLogPath()); }
  relaytest::SimBoard& Board() { return *board_; }
  relaytest::ChildProcess& Serve() { return *serve_; }
  const relaytest::TempPortsDir& Ports() const { return ports_; }

 private:
  relaytest::TempPortsDir ports_;
  std::string runtime_;
  std::string serveConfig_;
  std::unique_ptr<relaytest::SimBoard> board_;
  std::unique_ptr<relaytest::ChildProcess> serve_;
  mutable int runs_ = 0;
};

// The service asks the board once when it takes the port; after that only
// the commands and the query that verifies them. The output is the one
// relayctl_test expects of relayctl holding the port itself.
TEST(ThroughServe, EachCommandOnTheWireWithTheOutputOfDirectUse) {
  for (const relaytest::RelayctlCase& c : relaytest::RelayctlCases()) {
    ServedBoard served(c.state);
    ASSERT_TRUE(served.StartServe()) << served.ServeLog();
    const std::string what = relaytest::RelayctlCaseName(c);
    const relaytest::Finished run = served.Run(c.args);
    EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
    EXPECT_EQ(run.err, "") << what;
    EXPECT_EQ(run.out, relaytest::RelayctlOut(c, "COM1", served.Board().Device())) << what;
    // The serve's first query, then the command's.
    const std::string wire = "ask//" + c.served;
    EXPECT_EQ(served.Board().Received(wire), wire) << what;
  }
}

// A scene of the service's configuration, which relayctl here does not
// know: carried out by the service, or its refusal said.
TEST(ThroughServe, AScenePlannedByTheService) {
  ServedBoard served("1001", {},
                     "[board.bench]\nport = \"COM1\"\n[board.bench.relay.5]\nname = \"Door\"\n"
                     "[[board.bench.interlock]]\nrelays = [3, 4]\ndead_time = \"50ms\"\n"
                     "[board.bench.scene.\"Movie night\"]\non = [3, \"Door\"]\noff = [16]\n");
  ASSERT_TRUE(served.StartServe()) << served.ServeLog();
  EXPECT_NE(served.ServeLog().find("relayctl serve: the local socket at " + served.Socket() + " "), std::string::npos)
      << "where it listens, said at the start: " << served.ServeLog();
  const relaytest::Finished run = served.Run({"scene", "Movie night"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "0010100000000000  on: 3 5\n 5 on   Door\n");
  // What the service's interlock switched off on the way, said as when
  // relayctl holds the port.
  EXPECT_EQ(run.err, "relayctl: relay 4 switched off first: it is interlocked with relay 3\n");
  const std::string wire = "ask//off//03+//05+//ask//";
  EXPECT_EQ(served.Board().Received(wire), wire);
  const relaytest::Finished nope = served.Run({"scene", "nope"});
  EXPECT_EQ(nope.exitCode, 2);
  EXPECT_EQ(nope.err, "relayctl: bench: no scene nope on bench\n");
  EXPECT_EQ(served.Board().ReceivedNow(wire), wire);
}

TEST(ThroughServe, ExitStatusAndReasonAsWhenHoldingThePort) {
  // 2: the service's interlock refuses, nothing is sent.
  {
    ServedBoard served("0000", {}, "[board.bench]\nport = \"COM1\"\n[[board.bench.interlock]]\nrelays = [1, 2]\n");
    ASSERT_TRUE(served.StartServe()) << served.ServeLog();
    const relaytest::Finished refused = served.Run({"on", "1", "2"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("relayctl: ") && refused.err.ends_with("; nothing sent\n")) << refused.err;
    EXPECT_EQ(refused.out, "");
    ASSERT_EQ(served.Run({"on", "3"}).exitCode, 0);
    EXPECT_EQ(served.Board().Received("ask//03+//ask//"), "ask//03+//ask//");
  }
  // 1: a board that does not answer.
  {
    ServedBoard served("0000", {"--silent"});
    ASSERT_TRUE(served.StartServe()) << served.ServeLog();
    const relaytest::Finished silent = served.Run({"status"});
    EXPECT_EQ(silent.exitCode, 1) << silent.err;
    EXPECT_TRUE(silent.err.find("has not answered") != std::string::npos ||
                silent.err.find("does not answer") != std::string::npos)
        << silent.err;
  }
  // 3: the board's port gone, with the service's reason; the service keeps
  // the board (it waits for it), so relayctl does not open the port itself.
  {
    ServedBoard served("0000");
    ASSERT_TRUE(served.StartServe()) << served.ServeLog();
    served.Board().Unplug();
    relaytest::Finished gone{};
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      gone = served.Run({"status"});
      if (gone.exitCode != 0) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(gone.exitCode, 3) << gone.err;
    EXPECT_NE(gone.err.find("COM1"), std::string::npos) << gone.err;
  }
}

// Who may open the board's port may use the socket: as root, relayctl run as
// nobody is refused with the port's own sentence, and run as nobody in the
// group dialout goes through.
TEST(ThroughServe, TheSocketIsForTheGroupOfTheSerialPorts) {
  if (::geteuid() != 0 || ::getgrnam("dialout") == nullptr) GTEST_SKIP() << "needs root and the group dialout";
  ServedBoard served("0000");
  ASSERT_TRUE(served.StartServe()) << served.ServeLog();
  struct stat socket {};
  ASSERT_EQ(::stat(served.Socket().c_str(), &socket), 0);
  EXPECT_EQ(socket.st_mode & 0777, 0660u);
  EXPECT_EQ(socket.st_gid, ::getgrnam("dialout")->gr_gid);
  // nobody must reach the folders on the way.
  std::filesystem::permissions(served.Ports().Root(), std::filesystem::perms(0755));
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  const relaytest::Finished outside = served.Run({"on", "3"}, asNobody);
  EXPECT_EQ(outside.exitCode, 3) << outside.err;
  EXPECT_NE(outside.err.find("permission denied: add yourself to the group dialout and log in again"),
            std::string::npos)
      << outside.err;
  const std::vector<std::string> inDialout{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=dialout"};
  const relaytest::Finished inside = served.Run({"on", "3"}, inDialout);
  EXPECT_EQ(inside.exitCode, 0) << inside.err;
  EXPECT_EQ(inside.out, "0010000000000000  on: 3\n");
  EXPECT_EQ(served.Board().Received("ask//03+//ask//"), "ask//03+//ask//");
  const std::string logged = "bench: relay 3 on, from uid " + std::to_string(::getpwnam("nobody")->pw_uid) + " (relayctl, pid ";
  EXPECT_NE(served.ServeLog().find(logged), std::string::npos) << served.ServeLog();
}

// The pulse runs in the service: relayctl killed during it, the relay still
// goes off.
TEST(ThroughServe, APulseEndsOffWhenRelayctlIsKilled) {
  ServedBoard served("0000");
  ASSERT_TRUE(served.StartServe()) << served.ServeLog();
  // relayctl waits for the pulse's verified end, not for a view from before.
  const auto started = std::chrono::steady_clock::now();
  const relaytest::Finished whole = served.Run({"pulse", "3", "500ms"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out, "0000000000000000  on: none\n");
  ASSERT_EQ(served.Board().Received("ask//03+//ask//03-//ask//"), "ask//03+//ask//03-//ask//");

  std::vector<std::string> args{RELAYCTL, "pulse", "4", "1s"};
  relaytest::ChildProcess pulse(args, served.Environment(), relaytest::ChildIo{false, "", true, ""});
  ASSERT_EQ(served.Board().Received("ask//03+//ask//03-//ask//04+//ask//"), "ask//03+//ask//03-//ask//04+//ask//");
  pulse.Signal(SIGKILL);
  EXPECT_EQ(pulse.WaitForExit(10s), 128 + SIGKILL);
  EXPECT_EQ(served.Board().Received("ask//03+//ask//03-//ask//04+//ask//04-//ask//"),
            "ask//03+//ask//03-//ask//04+//ask//04-//ask//");
  // The service's view follows once it has read the board's answer.
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if ((status = served.Run({"status"}).out) == "0000000000000000  on: none\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "0000000000000000  on: none\n");
}

TEST(ThroughServe, AKilledServesSocketIsReplacedARunningOnesIsNot) {
  ServedBoard served("0000");
  ASSERT_TRUE(served.StartServe()) << served.ServeLog();
  // A second serve on the same socket: refused before it touches the board.
  const relaytest::Finished second = served.Run({"serve", "--port", "/dev/null"});
  EXPECT_EQ(second.exitCode, 2) << second.err;
  EXPECT_NE(second.err.find(served.Socket() + " is in use"), std::string::npos) << second.err;

  served.Serve().Signal(SIGKILL);
  ASSERT_TRUE(served.Serve().WaitForExit(10s).has_value());
  ASSERT_TRUE(std::filesystem::exists(served.Socket()));
  // The next serve takes the path (on another board: the simulated one's
  // terminal stays marked exclusive by the killed serve, as the simulator
  // keeps it open) and answers there; it removes the socket when it ends.
  relaytest::ChildProcess next({RELAYCTL, "serve", "--port", "/dev/null", "--name", "other", "--poll", "0"},
                               served.Environment(), relaytest::ChildIo{false, "", true, served.ServeLogPath()});
  relaytest::Finished other{};
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    other = served.Run({"-v", "--board", "other", "status"});
    if (other.err.find("through relayctl serve") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(other.exitCode, 3) << other.err;
  EXPECT_NE(other.err.find("through relayctl serve (process " + std::to_string(next.Pid()) + ") at " + served.Socket()),
            std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("/dev/null"), std::string::npos) << other.err;
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitForExit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(served.Socket()));
}

// Port and board names are each user's own: the service maps COM1 to board
// A, this user maps COM1 to board B. A serve found on this machine is used
// only for the very device the user's port leads to; names count only on a
// server the user chose (--server).
TEST(ThroughServe, OnlyTheVeryDeviceGoesThroughAServeFoundHere) {
  relaytest::TempPortsDir serveSide;
  relaytest::SimBoard a(RELAYBOARD_SIM, serveSide, 1, {"--state", "0000"});
  relaytest::TempPortsDir user;
  relaytest::SimBoard b(RELAYBOARD_SIM, user, 1, {"--state", "0000"});
  user.Link(2, serveSide.Ports() + "/com1");  // a chain of links to A's device
  user.Link(3, a.Device());                   // A's device under another name
  user.Link(4, user.Root() + "/unplugged");   // a port whose device is missing
  const std::string runtime = user.Root() + "/run";
  std::filesystem::create_directories(runtime);
  const std::string socket = runtime + "/relaypanel/serve.sock";
  std::ofstream(serveSide.Root() + "/serve.toml") << "[board.bench]\nport = \"COM1\"\n";
  // This user's configuration names its own board bench, at its own COM1.
  std::ofstream(user.Root() + "/here.toml") << "[board.bench]\nport = \"COM1\"\n";
  std::ofstream(user.Root() + "/none.toml") << "";
  const std::string serveLog = serveSide.Root() + "/serve.log";
  relaytest::ChildProcess serve({RELAYCTL, "serve", "--config", serveSide.Root() + "/serve.toml", "--poll", "0"},
                                {{"XDG_CONFIG_HOME", serveSide.Root()}, {"XDG_RUNTIME_DIR", runtime}},
                                relaytest::ChildIo{false, "", true, serveLog});
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(socket) && relaytest::FileText(serveLog).find("bench: holding") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 500 && a.ReceivedNow().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(a.ReceivedNow(), "") << "the serve's first query: " << relaytest::FileText(serveLog);

  struct Case {
    std::vector<std::string> args;
    char board;  // 'A' through the serve, 'B' held here, '-' neither
    int exitCode;
    std::string err;  // a part of what relayctl says
  };
  const Case cases[] = {
      {{"on", "5"}, 'B', 0, ""},                                   // the same COM name, another device
      {{"--config", user.Root() + "/here.toml", "--board", "bench", "on", "5"}, 'B', 0, ""},  // the same board name
      {{"--port", "COM3", "on", "5"}, 'A', 0, ""},                 // the same device, another COM name
      {{"--port", "COM2", "on", "5"}, 'A', 0, ""},                 // links to the same device
      {{"--port", a.Device(), "on", "5"}, 'A', 0, ""},             // the device itself
      {{"--port", "COM4", "on", "5"}, '-', 3, "no such port"},     // missing here: never the serve's COM4
      {{"--port", "COM9", "on", "5"}, '-', 3, "no such port"},     // not mapped here
      {{"--config", user.Root() + "/none.toml", "--board", "bench", "on", "5"}, 'A', 0, ""},  // only the serve's name
      {{"--server", socket, "on", "5"}, 'A', 0, ""},               // chosen: its COM1
      {{"-v", "--server", socket, "--config", user.Root() + "/here.toml", "--board", "bench", "on", "5"}, 'A', 0,
       "through relayctl serve (process " + std::to_string(serve.Pid()) + ") at " + socket + ": its board bench (COM1, " +
           a.Device() + ")"},
  };
  const Env environment{{"XDG_CONFIG_HOME", user.Root()}, {"XDG_RUNTIME_DIR", runtime}, {"RELAYPANEL_PORT", ""},
                        {"RELAYPANEL_SERVER", ""}};
  // The switching commands each board got (its queries are asked again
  // when an answer is late on a busy machine).
  std::string toA = a.CommandsNow();
  std::string toB = b.CommandsNow();
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += arg + " ";
    const relaytest::Finished off =
        relaytest::RunToEnd({RELAYCTL, "--server", socket, "--port", "COM1", "off", "5"}, environment, user.Root(), 30s);
    ASSERT_EQ(off.exitCode, 0) << off.err;
    ASSERT_EQ(relaytest::RunToEnd({RELAYCTL, "--direct", "off", "5"}, environment, user.Root(), 30s).exitCode, 0);
    toA = a.Commands(toA + "05-//");
    toB = b.Commands(toB + "05-//");
    std::vector<std::string> args{RELAYCTL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const relaytest::Finished run = relaytest::RunToEnd(args, environment, user.Root(), 30s);
    EXPECT_EQ(run.exitCode, c.exitCode) << what << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << what << run.err;
    // The command on the board meant, nothing on the other.
    const std::string wantA = toA + (c.board == 'A' ? "05+//" : "");
    const std::string wantB = toB + (c.board == 'B' ? "05+//" : "");
    const std::string gotA = c.board == 'A' ? a.Commands(wantA) : a.CommandsNow();
    const std::string gotB = c.board == 'B' ? b.Commands(wantB) : b.CommandsNow();
    EXPECT_EQ(gotA, wantA) << what;
    EXPECT_EQ(gotB, wantB) << what;
    toA = gotA;
    toB = gotB;
  }
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.WaitForExit(10s), 0);
}

// A socket folder another user may write in is refused before anything is
// made there: that user could rename a link into the socket's place between
// its bind and its set-up, and have a file of root's given to the group
// dialout. A helper as nobody does so in a loop while serve starts again and
// again; the file of root's keeps its owner and mode.
TEST(ThroughServe, ASocketFolderAnotherUserMayWriteInIsRefused) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  relaytest::TempPortsDir ports;
  std::filesystem::permissions(ports.Root(), std::filesystem::perms(0755));
  const std::string secret = ports.Root() + "/secret";
  std::ofstream(secret) << "root's own\n";
  ::chmod(secret.c_str(), 0600);
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  struct Case {
    const char* folder;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* said;
  };
  const Case cases[] = {
      {"nobodys", nobody, nogroup, 0755, "belongs to another user (uid " },
      {"sticky", 0, 0, 01777, "others may write in the folder"},
      {"shared", 0, nogroup, 0775, "others may write in the folder"},
  };
  for (const Case& c : cases) {
    const std::string folder = ports.Root() + "/" + c.folder;
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string socket = folder + "/serve.sock";
    relaytest::ChildProcess swapper(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash", "-c",
         "for ((i = 0; i < 200000; i++)); do ln -sfn '" + secret + "' '" + folder + "/link' && mv -fT '" + folder +
             "/link' '" + socket + "'; done"},
        {}, relaytest::ChildIo{false, "", true, "/dev/null"});
    for (int attempt = 0; attempt < 10; ++attempt) {
      const relaytest::Finished run = relaytest::RunToEnd(
          {RELAYCTL, "serve", "--socket", socket, "--port", "/dev/null", "--name", "x", "--poll", "0"},
          {{"XDG_CONFIG_HOME", ports.Root()}}, ports.Root(), 20s);
      EXPECT_EQ(run.exitCode, 3) << c.folder << ": " << run.err;
      EXPECT_NE(run.err.find(c.said), std::string::npos) << c.folder << ": " << run.err;
    }
    swapper.Signal(SIGKILL);
    swapper.WaitForExit(10s);
    struct stat kept {};
    ASSERT_EQ(::stat(secret.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, 0u) << c.folder;
    EXPECT_EQ(kept.st_gid, 0u) << c.folder;
    EXPECT_EQ(kept.st_mode & 07777, 0600u) << c.folder;
  }
}

// A serve on another machine, through its --http: HTTPS with a login, the
// same output and exit status; a wrong password says so, and a server that
// does not serve the board says which boards it has.
TEST(ThroughServe, ARemoteServeOverHttpsWithALogin) {
  ServedBoard served("8101");
  const std::string dir = served.Ports().Root();
  ASSERT_EQ(std::system(("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout web.key -out web.crt "
                         "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                            .c_str()),
            0);
  std::ofstream(dir + "/password") << "s3cret\n";
  std::ofstream(dir + "/wrong") << "guess\n";
  ::chmod((dir + "/password").c_str(), 0600);
  ::chmod((dir + "/wrong").c_str(), 0600);
  const int port = relaytest::FreeLocalPort();
  relaytest::ChildProcess serve({RELAYCTL, "serve", "--socket", "none", "--port", "COM1", "--name", "bench",
                                 "--poll", "0", "--http", "127.0.0.1:" + std::to_string(port),
                                 "--http-password-file", dir + "/password", "--http-cert", dir + "/web.crt",
                                 "--http-key", dir + "/web.key"},
                                served.Environment(), relaytest::ChildIo{false, "", true, served.ServeLogPath()});
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> login{"--server", url, "--cafile", dir + "/web.crt", "--password-file"};
  const auto remote = [&](const std::string& password, std::vector<std::string> args) {
    std::vector<std::string> all = login;
    all.push_back(dir + "/" + password);
    all.insert(all.end(), args.begin(), args.end());
    return served.Run(all);
  };
  relaytest::Finished status{};
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if ((status = remote("password", {"status", "--board", "bench"})).exitCode == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status.exitCode, 0) << status.err << served.ServeLog();
  EXPECT_EQ(status.out, "1000000100000001  on: 1 8 16\n");
  const relaytest::Finished on = remote("password", {"on", "2", "--board", "bench"});
  EXPECT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "1100000100000001  on: 1 2 8 16\n");
  EXPECT_EQ(served.Board().Received("ask//02+//ask//"), "ask//02+//ask//");

  const relaytest::Finished wrong = remote("wrong", {"status", "--board", "bench"});
  EXPECT_EQ(wrong.exitCode, 3);
  EXPECT_NE(wrong.err.find("refused the login"), std::string::npos) << wrong.err;
  const relaytest::Finished other = remote("password", {"status", "--board", "garage"});
  EXPECT_EQ(other.exitCode, 3);
  EXPECT_NE(other.err.find("has no board garage (it serves bench (COM1))"), std::string::npos) << other.err;
  EXPECT_EQ(served.Board().ReceivedNow("ask//02+//ask//"), "ask//02+//ask//");
}

}  // namespace
