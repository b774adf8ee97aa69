// relayctl serve's pieces that need no broker: the broker address, the
// command line, the reading of set messages, discovery, and one process
// driving two boards on the link's one set of globals.
#include "mqtt_topics.h"
#include "broker_url.h"
#include "command_plan.h"
#include "command_queue.h"
#include "stream_shares.h"
#include "discovery.h"
#include "host_check.h"
#include "log_text.h"
#include "web_login.h"
#include "web_users.h"
#include "pty_pair.h"
#include "relay_words.h"
#include "serve_options.h"
#include "slow_senders.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <mutex>

namespace {

using serve::Command;

TEST(BrokerUrl, AcceptedAndRefused) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"mqtt://broker.lan", "broker.lan", 1883, false},
      {"mqtt://127.0.0.1:18830", "127.0.0.1", 18830, false},
      {"mqtts://broker.lan", "broker.lan", 8883, true},
      {"mqtts://broker.lan:8884/", "broker.lan", 8884, true},
      {"mqtt://[::1]:1884", "::1", 1884, false},
      {"mqtt://[fe80::1]", "fe80::1", 1883, false},
      {"tcp://broker.lan", nullptr, 0, false},
      {"broker.lan", nullptr, 0, false},
      {"mqtt://", nullptr, 0, false},
      {"mqtt://user:secret@broker.lan", nullptr, 0, false},
      {"mqtt://broker.lan:0", nullptr, 0, false},
      {"mqtt://broker.lan:65536", nullptr, 0, false},
      {"mqtt://broker.lan:", nullptr, 0, false},
      {"mqtt://broker.lan:x1", nullptr, 0, false},
      {"mqtt://broker.lan/topic", nullptr, 0, false},
      {"mqtt://bro ker", nullptr, 0, false},
      {"mqtt://[::1", nullptr, 0, false},
      {"mqtt://[::1]x", nullptr, 0, false},
      {"mqtt://[host]", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = serve::mqtt::ParseBrokerUrl(c.url, error);
    if (c.host == nullptr) {
      EXPECT_FALSE(url) << c.url;
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    ASSERT_TRUE(url) << c.url << ": " << error;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->tls, c.tls) << c.url;
  }
  std::string error;
  serve::mqtt::ParseBrokerUrl("mqtt://u:p@h", error);
  EXPECT_NE(error.find("--password-file"), std::string::npos) << error;
}

// Which boards the bridge serves, with the configuration file's settings.
TEST(ServeOptions, BoardsFromTheConfiguration) {
  relay::Configuration config;
  config.path = "/etc/relaypanel/boards.toml";
  config.boards.resize(2);
  config.boards[0].name = "bench";
  config.boards[0].port = "COM1";
  config.boards[0].restore = "last";
  config.boards[0].relays[4].name = "Door";
  config.boards[1].name = "garage";
  config.boards[1].port = "/dev/serial/by-id/x";
  using P = serve::RestorePolicy;
  struct Case {
    std::vector<std::string> args;
    std::string boards;  // NAME=PORT[*] ... (* with the file's settings), or the error
    P firstRestore;
  };
  const Case cases[] = {
      {{}, "bench=COM1* garage=/dev/serial/by-id/x*", P::Last},
      {{"--port", "COM1"}, "bench=COM1*", P::Last},
      {{"--port", "\\\\.\\COM1"}, "bench=\\\\.\\COM1*", P::Last},
      {{"--port", "COM1", "--restore", "off"}, "bench=COM1*", P::Off},
      {{"--name", "garage"}, "garage=/dev/serial/by-id/x*", P::Leave},
      {{"--port", "COM1", "--name", "bench"}, "bench=COM1*", P::Last},
      {{"--port", "COM5"}, "com5=COM5", P::Leave},
      {{"--port", "COM5", "--name", "other"}, "other=COM5", P::Leave},
      {{"--port", "COM2", "--name", "bench"},
       "--port COM2 for the board bench, which /etc/relaypanel/boards.toml puts at COM1", P::Leave},
      {{"--port", "COM1", "--port", "\\\\.\\COM1", "--name", "bench"}, "two boards named bench", P::Leave},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--mqtt", "mqtt://h"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    auto options = serve::ParseServeOptions(args, "COM1", error);
    ASSERT_TRUE(options) << error;
    std::string boards;
    if (serve::TakeConfiguration(*options, config, error)) {
      for (const serve::BoardOption& board : options->boards) {
        boards += (boards.empty() ? "" : " ") + board.name + "=" + board.port + (board.settings ? "*" : "");
      }
      EXPECT_EQ(options->boards.front().restore, c.firstRestore) << c.boards;
    } else {
      boards = error;
    }
    EXPECT_EQ(boards, c.boards);
  }
  // Without a file (or with an empty one) nothing changes.
  std::string error;
  auto options = serve::ParseServeOptions({"--mqtt", "mqtt://h"}, "COM7", error);
  ASSERT_TRUE(options && serve::TakeConfiguration(*options, relay::Configuration{}, error));
  ASSERT_EQ(options->boards.size(), 1u);
  EXPECT_EQ(options->boards[0].name, "com7");
  EXPECT_FALSE(options->boards[0].settings);
}

TEST(ServeOptions, BoardsNamesAndChecks) {
  std::string error;
  auto options = serve::ParseServeOptions(
      {"--mqtt", "mqtt://h", "--port", "COM3", "--name", "bench", "--port=/dev/ttyUSB0",
       "--port", "com12", "--prefix", "lab/relays", "--discovery=homeassistant", "--poll", "0",
       "--restore=last"},
      "COM1", error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->boards.size(), 3u);
  EXPECT_EQ(options->boards[0].port, "COM3");
  EXPECT_EQ(options->boards[0].name, "bench");
  EXPECT_EQ(options->boards[1].name, "ttyusb0");
  EXPECT_EQ(options->boards[2].name, "com12");
  EXPECT_EQ(options->prefix, "lab/relays");
  EXPECT_EQ(options->discovery, "homeassistant");
  EXPECT_EQ(options->pollSeconds, 0);
  EXPECT_EQ(options->restore, serve::RestorePolicy::Last);
  EXPECT_EQ(options->boards[2].restore, serve::RestorePolicy::Last);

  // A --name names the --port before it; before any, the default port.
  options = serve::ParseServeOptions(
      {"--mqtt", "mqtt://h", "--port", "COM1", "--port", "COM2", "--name", "x"}, "COM7", error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->boards.size(), 2u);
  EXPECT_EQ(options->boards[0].name, "com1");
  EXPECT_EQ(options->boards[1].name, "x");
  options = serve::ParseServeOptions({"--mqtt", "mqtt://h", "--name", "garage"}, "COM7", error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->boards.size(), 1u);
  EXPECT_EQ(options->boards[0].port, "COM7");
  EXPECT_EQ(options->boards[0].name, "garage");

  options = serve::ParseServeOptions({"--mqtt", "mqtt://h"}, "COM7", error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->boards.size(), 1u);
  EXPECT_EQ(options->boards[0].port, "COM7");
  EXPECT_EQ(options->boards[0].name, "com7");
  EXPECT_EQ(options->pollSeconds, 10);
  EXPECT_EQ(options->prefix, "relaypanel");
  EXPECT_EQ(options->restore, std::nullopt);
  EXPECT_EQ(options->boards[0].restore, serve::RestorePolicy::Leave);

  const std::vector<std::vector<std::string>> refused{
      {"--socket", "none"},                                     // no broker, no web, no socket
      {"--mqtt"},                                               // no value
      {"--mqtt", "http://h"},
      {"--mqtt", "mqtt://h", "--password", "secret"},           // never on the command line
      {"--mqtt", "mqtt://h", "--password-file", "/f"},          // without a user
      {"--mqtt", "mqtt://h", "--cafile", "/ca.pem"},            // without TLS
      {"--mqtt", "mqtt://h", "--name", "a", "--name", "b"},     // two names, one port
      {"--mqtt", "mqtt://h", "--port", "COM1", "--name", "a", "--name", "b"},
      {"--mqtt", "mqtt://h", "--port", "COM1", "--port", "COM2", "--name", "x", "--name", "x"},
      {"--mqtt", "mqtt://h", "--port", "COM1", "--name", "a/b"},
      {"--mqtt", "mqtt://h", "--port", "COM1", "--name", "a+"},
      {"--mqtt", "mqtt://h", "--port", "COM0"},
      {"--mqtt", "mqtt://h", "--port", "ttyUSB0"},
      {"--mqtt", "mqtt://h", "--prefix", "a/#"},
      {"--mqtt", "mqtt://h", "--prefix", "a//b"},
      {"--mqtt", "mqtt://h", "--prefix", "/a"},
      {"--mqtt", "mqtt://h", "--discovery", "other"},
      {"--mqtt", "mqtt://h", "--poll", "-1"},
      {"--mqtt", "mqtt://h", "--poll", "86401"},
      {"--mqtt", "mqtt://h", "--poll", "ten"},
      {"--mqtt", "mqtt://h", "--restore", "on"},
      {"--mqtt", "mqtt://h", "--verbose"},
      {"--mqtt", "mqtt://h", "stray"},
      {"--http", "127.0.0.1:8080", "--http-no-login", "--http-host", "evil example"},
      {"--http", "127.0.0.1:8080", "--http-no-login", "--http-host", "pi.lan:8080"},
      {"--mqtt", "mqtt://h", "--http-host", "pi.lan"},
      // A login by default; none only on loopback, and said so.
      {"--http", "127.0.0.1:8080"},
      {"--http", "0.0.0.0:8080", "--http-no-login"},
      {"--http", "[::]:8080", "--http-no-login"},
      {"--http", "127.0.0.1:8080", "--http-no-login", "--http-password-file", "f"},
      {"--http", "127.0.0.1:8080", "--http-no-login=yes"},
      {"--mqtt", "mqtt://h", "--http-no-login"},
  };
  for (const auto& args : refused) {
    std::string why;
    EXPECT_FALSE(serve::ParseServeOptions(args, "COM1", why))
        << (args.empty() ? "(nothing)" : args.back());
    EXPECT_FALSE(why.empty());
  }
}

// Which Host headers are served: what DNS rebinding sends (another site's
// name, with this server's port) never is.
TEST(HostCheck, OnlyNamesAndAddressesOfThisServer) {
  std::string error;
  const auto at = [&](const char* address) { return *serve::web::ParseHttpAddress(address, error); };
  const serve::web::AllowedHosts loopback{at("127.0.0.1:8080"), false, {}};
  const serve::web::AllowedHosts everywhere{at("0.0.0.0:8080"), false, {"pi.lan"}};
  const serve::web::AllowedHosts one{at("192.168.1.5:443"), true, {"pi.lan"}};
  const serve::web::AllowedHosts v6{at("[::1]:8080"), false, {}};
  struct Case {
    const serve::web::AllowedHosts* allowed;
    const char* host;
    bool served;
  };
  const Case cases[] = {
      {&loopback, "127.0.0.1:8080", true},
      {&loopback, "localhost:8080", true},
      {&loopback, "LocalHost.:8080", true},
      {&loopback, "[::1]:8080", true},
      {&loopback, "127.0.0.2:8080", true},
      {&loopback, "evil.example:8080", false},
      {&loopback, "127.0.0.1:8081", false},
      {&loopback, "127.0.0.1", false},  // port 80
      {&loopback, "", false},
      {&loopback, "127.1:8080", false},
      {&loopback, "localhost:08080x", false},
      {&loopback, "[::1:8080", false},
      {&loopback, "[evil.example]:8080", false},
      {&loopback, "localhost:8080:8080", false},
      {&everywhere, "192.168.1.5:8080", true},
      {&everywhere, "[fe80::1]:8080", true},
      {&everywhere, "PI.LAN:8080", true},
      {&everywhere, "pi.lan.evil.example:8080", false},
      {&everywhere, "evil.example:8080", false},
      {&one, "192.168.1.5", true},  // https's own port
      {&one, "pi.lan:443", true},
      {&one, "192.168.1.6", false},
      {&one, "127.0.0.1:443", true},
      {&v6, "[::1]:8080", true},
      {&v6, "[0:0:0:0:0:0:0:1]:8080", true},
      {&v6, "::1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serve::web::HostAllowed(*c.allowed, c.host), c.served) << c.host;
  }
  EXPECT_EQ(serve::web::HostName("Pi.Lan."), "pi.lan");
  EXPECT_EQ(serve::web::HostName("pi_lan"), std::nullopt);
  EXPECT_EQ(serve::web::HostName(""), std::nullopt);
}

TEST(WebLogin, TheWholePasswordAsBytes) {
  struct Case {
    const char* authorization;
    bool matches;
  };
  const Case cases[] = {
      {"Basic cmVsYXlwYW5lbDpzM2NyZXQ=", true},   // relaypanel:s3cret
      {"basic cmVsYXlwYW5lbDpzM2NyZXQ=", true},
      {"Basic cmVsYXlwYW5lbDpzM2NyZXQAeA==", false},  // relaypanel:s3cret NUL x
      {"Basic cmVsYXlwYW5lbDpzM2NyZXQN", false},      // relaypanel:s3cret CR
      {"Basic cmVsYXlwYW5lbDpzM2NyZQ==", false},      // relaypanel:s3cre
      {"Basic cmVsYXlwYW5lbDpzM2NyZXQ", false},       // no padding
      {"Basic !!!!", false},
      {"Bearer cmVsYXlwYW5lbDpzM2NyZXQ=", false},
      {"Basic ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serve::web::BasicLoginMatches(c.authorization, "relaypanel", "s3cret"), c.matches) << c.authorization;
  }
}

// Guessing costs a growing wait, per address (IPv6 by its /64) and, when
// many addresses guess at once, for all; the right password gets in after
// the wait; the table stays bounded.
// The users file: a hash of each kind libcrypt takes, tokens by their
// SHA-256, an operator's relays; and each fault with its line.
TEST(WebUsers, TheFileAndWhatEachRoleMay) {
  const std::string sha = "{SHA256}bd19663a096694089f0c595aeb7010ba440f2a79b3990e9c8b35444a2e1722cd";
  // "pw" hashed by yescrypt and by SHA-512 crypt.
  const std::string yescrypt = "$y$j9T$abcdefghijklmnopqrstu.$wMgPjppPh0voO6ZUkA63VocGA4VzpDC9TrKArBfq7UC";
  const std::string sha512 = "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/";
  std::string error;
  const auto users = serve::web::ParseWebUsers("# who\n\nalice:" + yescrypt + ":admin\r\nbob:" + sha512 +
                                                   ":operator:1-2,5\nkiosk:" + yescrypt + ":viewer\nbackup:" + sha +
                                                   ":operator:3\ncarol:" + yescrypt + ":operator:lab:2,4\n",
                                               "users", {"bench", "lab"}, error);
  ASSERT_TRUE(users) << error;
  ASSERT_EQ(users->size(), 5u);
  serve::web::WebUsers logins(*users);
  const auto basic = [](const std::string& userAndPassword) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < userAndPassword.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, userAndPassword.size() - i);
      unsigned v = 0;
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(userAndPassword[i + k]) : 0u);
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return "Basic " + out;
  };
  struct Login {
    std::string authorization;
    std::string who;  // "" where it is refused
    std::string role;
  };
  const Login logins_[] = {
      {basic("alice:pw"), "user alice", "admin"},   {basic("bob:pw"), "user bob", "operator"},
      {basic("bob:pw"), "user bob", "operator"},    // the second time from what was kept
      {basic("bob:pW"), "", ""},                     {basic("kiosk:pw"), "user kiosk", "viewer"},
      {basic("nobody:pw"), "", ""},                 {"Bearer tok-3f9a1c7e5b2d4f60", "token backup", "operator"},
      {"bearer tok-3f9a1c7e5b2d4f60", "token backup", "operator"},
      {"Bearer tok-3f9a1c7e5b2d4f61", "", ""},      {basic("backup:tok-3f9a1c7e5b2d4f60"), "", ""},
      {"", "", ""},                                 {"Digest x", "", ""},
  };
  for (const Login& login : logins_) {
    const std::optional<serve::web::Access> access = logins.Check(login.authorization);
    EXPECT_EQ(access ? access->Who() : "", login.who) << login.authorization;
    EXPECT_EQ(access ? serve::web::RoleWord(access->role) : "", login.role) << login.authorization;
  }
  EXPECT_EQ(serve::web::WebUsers::NameIn(basic("bob:x")), "bob");
  EXPECT_EQ(serve::web::WebUsers::NameIn("Bearer x"), "");

  // What each may do: the relays a command touches against the role's.
  const serve::web::Access bob = *logins.Check(basic("bob:pw"));
  const serve::web::Access kiosk = *logins.Check(basic("kiosk:pw"));
  const serve::web::Access backup = *logins.Check("Bearer tok-3f9a1c7e5b2d4f60");
  const serve::web::Access carol = *logins.Check(basic("carol:pw"));
  serve::Command relay3;
  relay3.relay = 3;
  serve::Command several;
  several.action = serve::Command::Action::Several;
  several.several = {{2, serve::Command::Action::On}, {4, serve::Command::Action::Off}, {3, serve::Command::Action::Off}};
  serve::Command allOff;
  allOff.all = true;
  allOff.action = serve::Command::Action::Off;
  serve::Command relay5;
  relay5.relay = 5;
  relay5.action = serve::Command::Action::Pulse;
  serve::Command relay4;
  relay4.relay = 4;
  struct May {
    const serve::web::Access* access;
    std::string board;
    const serve::Command* command;
    std::string why;
  };
  const May may[] = {
      {&bob, "bench", &relay5, ""},
      {&bob, "lab", &relay5, ""},
      {&bob, "bench", &relay3, "user bob may switch relays 1, 2 and 5 only, not relay 3"},
      {&bob, "bench", &several, "user bob may switch relays 1, 2 and 5 only, not relays 3 and 4"},
      {&bob, "bench", &allOff, "user bob may switch relays 1, 2 and 5 only, not relays 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 and 16"},
      {&backup, "bench", &relay3, ""},
      {&backup, "bench", &relay5, "token backup may switch relay 3 only, not relay 5"},
      {&kiosk, "bench", &relay5, "user kiosk is a viewer: it may look, not switch"},
      {&carol, "lab", &relay4, ""},
      {&carol, "lab", &relay3, "user carol may switch relays 2 and 4 only, not relay 3"},
      {&carol, "bench", &relay4, "user carol may switch relays on lab only, not on bench"},
  };
  for (const May& m : may) EXPECT_EQ(m.access->Forbidden(m.board, *m.command), m.why) << m.access->Who() << " on " << m.board;
  EXPECT_EQ(serve::web::Access{}.Forbidden("bench", allOff), "") << "no login of its own: an admin";
  // What the worker gets to hold the rules' partners to: nothing on another board.
  EXPECT_EQ(carol.RelaysOn("lab"), std::bitset<16>("0000000000001010"));
  EXPECT_EQ(carol.RelaysOn("bench"), std::bitset<16>());
  EXPECT_EQ(bob.RelaysOn("lab"), std::bitset<16>("0000000000010011"));
  EXPECT_EQ(serve::web::Access{}.RelaysOn("lab"), std::nullopt);

  struct Broken {
    std::string text;
    std::string error;
  };
  const Broken broken[] = {
      {"alice:pw:admin\n", "users:1: not a password hash (make one with mkpasswd -m yescrypt, or openssl passwd -6)"},
      {"alice:$y$nonsense:admin\n", "users:1: not a password hash (make one with mkpasswd -m yescrypt, or openssl passwd -6)"},
      {"\nalice:" + yescrypt + ":root\n", "users:2: a role is viewer, operator or admin"},
      {"alice:" + yescrypt + ":viewer:1\n", "users:1: only an operator's relays are listed"},
      {"alice:" + yescrypt + ":operator:1,17\n", "users:1: relays such as 1-4,7: "},
      {"alice:" + yescrypt + "\n", "users:1: NAME:HASH:ROLE or NAME:HASH:operator:[BOARD:]RELAYS"},
      {"alice:" + yescrypt + ":operator:garage:1\n", "users:1: no board garage here (it serves bench, lab)"},
      {"alice:" + yescrypt + ":admin:lab:1\n", "users:1: only an operator's relays are listed"},
      {"alice:" + yescrypt + ":operator:lab:1:2\n", "users:1: NAME:HASH:ROLE or NAME:HASH:operator:[BOARD:]RELAYS"},
      {"al ice:" + yescrypt + ":admin\n", "users:1: a name is 1 to 64 letters, digits, -, _ and ."},
      {"a:" + yescrypt + ":admin\na:" + yescrypt + ":viewer\n", "users:2: a is named twice"},
      {"t:{SHA256}abc:admin\n", "users:1: a token's hash is {SHA256} and 64 hex digits in lower case"},
  };
  for (const Broken& b : broken) {
    EXPECT_FALSE(serve::web::ParseWebUsers(b.text, "users", {"bench", "lab"}, error)) << b.text;
    EXPECT_EQ(error.substr(0, b.error.size()), b.error) << b.text;
  }
}

TEST(WebLogin, FailedLoginsCostAGrowingWait) {
  EXPECT_EQ(serve::web::FailureKey("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(serve::web::FailureKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(serve::web::FailureKey("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
  EXPECT_EQ(serve::web::FailureKey("::ffff:192.0.2.7"), "192.0.2.7");

  using namespace std::chrono_literals;
  using Guard = serve::web::LoginGuard;
  const auto t0 = Guard::Clock::time_point{} + 24h;
  // A try that fails: reserved, never taken back. The wait of a try.
  const auto fail = [](Guard& guard, const std::string& address, const std::string& user, Guard::Clock::time_point at) {
    Guard::Try reserved;
    return guard.Reserve(address, user, at, reserved);
  };
  Guard guard;
  // Five free failures, then 1 s, 2 s, 4 s after the last failure.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(guard, "2001:db8:1:2::" + std::to_string(i + 1), "", t0), 0s) << i;
  EXPECT_EQ(fail(guard, "2001:db8:1:2:ffff::", "", t0), 1s) << "the same /64";
  EXPECT_EQ(fail(guard, "2001:db8:1:3::1", "", t0), 0s) << "another /64";
  EXPECT_EQ(fail(guard, "2001:db8:1:2::1", "", t0 + 1s), 0s);  // the sixth failure
  EXPECT_EQ(fail(guard, "2001:db8:1:2::1", "", t0 + 1s), 2s) << "a try beside it sees its reserved failure";
  EXPECT_EQ(fail(guard, "2001:db8:1:2::1", "", t0 + 3s), 0s);  // the seventh
  EXPECT_EQ(fail(guard, "2001:db8:1:2::1", "", t0 + 3s + 500ms), 4s);
  // The right password after the wait: taken back, the wait stays as it was.
  Guard::Try right;
  EXPECT_EQ(guard.Reserve("2001:db8:1:2::1", "", t0 + 7s, right), 0s);
  guard.Succeeded(right);
  EXPECT_EQ(fail(guard, "2001:db8:1:2::1", "", t0 + 7s), 0s) << "still the eighth failure's turn";
  // Forgotten 15 min after the last failure.
  EXPECT_EQ(guard.Tracked(), 2u);
  EXPECT_EQ(fail(guard, "192.0.2.1", "", t0 + 7s + 15min + 1s), 0s);
  EXPECT_EQ(guard.Tracked(), 1u);

  // A user's password guessed from one client: that user waits there, the
  // right password too, and gets in from another client at once.
  Guard users;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(users, "192.0.2.1", "admin", t0), 0s) << i;
  EXPECT_EQ(fail(users, "192.0.2.1", "admin", t0), 1s);
  EXPECT_EQ(fail(users, "198.51.100.1", "admin", t0), 0s) << "the owner from elsewhere";

  // Many addresses at once: every one waits a second after the last failure;
  // one client counts once, however often it fails.
  Guard spread;
  for (int i = 0; i < 101; ++i) fail(spread, "198.51.100." + std::to_string(i), "", t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(fail(spread, "203.0.113.9", "", t0 + 100ms), 1s);
  EXPECT_EQ(fail(spread, "203.0.113.9", "", t0 + 1101ms), 0s);
  Guard one;
  for (int i = 0; i < 200; ++i) fail(one, "2001:db8:9:9::" + std::to_string(i % 5 + 1), "", t0);
  EXPECT_EQ(fail(one, "203.0.113.9", "", t0), 0s) << "one /64 trips no global wait";
  // 6,000 addresses trying at once: beyond the first hundred they wait, and
  // the table keeps its bound.
  int waited = 0;
  for (int i = 0; i < 6000; ++i) {
    waited += fail(spread, "10." + std::to_string(i / 250) + ".0." + std::to_string(i % 250), "", t0 + 2s) > 0s;
  }
  EXPECT_GE(waited, 5800);
  EXPECT_LE(spread.Tracked(), Guard::kMaxTracked);
}

TEST(LogText, RefusalsAreLimitedAndTheLeftOutCounted) {
  using namespace std::chrono_literals;
  serve::LineLimiter limiter;
  const auto t0 = serve::LineLimiter::Clock::time_point{} + 1h;
  long shown = 0, counted = 0;
  for (int i = 0; i < 200; ++i) {
    if (const auto left = limiter.Take("192.0.2.1", t0 + std::chrono::milliseconds(i))) {
      ++shown;
      counted += *left;
    }
  }
  EXPECT_EQ(shown, 10);
  EXPECT_EQ(limiter.Take("192.0.2.2", t0 + 100ms), 0) << "another address has its own";
  const auto later = limiter.Take("192.0.2.1", t0 + 2s);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 190);
  EXPECT_EQ(serve::Shown("a\x1b[2Jb\r\nc"), "a?[2Jb??c");
}

TEST(SetMessages, WhatIsTakenAndWhatIsDropped) {
  const serve::mqtt::BoardTopics topics = serve::mqtt::TopicsFor("lab/relays", "bench");
  EXPECT_EQ(topics.State(5), "lab/relays/bench/relay/5");
  EXPECT_EQ(topics.RelaySet(16), "lab/relays/bench/relay/16/set");
  EXPECT_EQ(topics.RelaySetFilter(), "lab/relays/bench/relay/+/set");
  EXPECT_EQ(topics.AllSet(), "lab/relays/bench/all/set");
  EXPECT_EQ(topics.Available(), "lab/relays/bench/available");

  struct Case {
    std::string topic;
    std::string payload;
    bool taken;
    bool all;
    int relay;
    serve::Command::Action action;
  };
  using A = serve::Command::Action;
  const std::string r = "lab/relays/bench/relay/";
  const Case cases[] = {
      {r + "5/set", "ON", true, false, 5, A::On},
      {r + "1/set", "off", true, false, 1, A::Off},
      {r + "16/set", "Toggle", true, false, 16, A::Toggle},
      {"lab/relays/bench/all/set", "ON", true, true, 0, A::On},
      {"lab/relays/bench/all/set", "OFF", true, true, 0, A::Off},
      {"lab/relays/bench/all/set", "TOGGLE", false, false, 0, A::On},
      {r + "0/set", "ON", false, false, 0, A::On},
      {r + "17/set", "ON", false, false, 0, A::On},
      {r + "05/set", "ON", false, false, 0, A::On},
      {r + "-1/set", "ON", false, false, 0, A::On},
      {r + "x/set", "ON", false, false, 0, A::On},
      {r + "/set", "ON", false, false, 0, A::On},
      {r + "5/set", "", false, false, 0, A::On},
      {r + "5/set", "ON ", false, false, 0, A::On},
      {r + "5/set", "ON\n", false, false, 0, A::On},
      {r + "5/set", std::string("ON\0", 3), false, false, 0, A::On},
      {r + "5/set", "1", false, false, 0, A::On},
      {r + "5/set", std::string(100000, 'O'), false, false, 0, A::On},
      {r + "5/set", "\xff\xfe\x80", false, false, 0, A::On},
      {"lab/relays/other/relay/5/set", "ON", false, false, 0, A::On},
      {r + "5", "ON", false, false, 0, A::On},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto request = serve::mqtt::ParseSetMessage(topics, c.topic, c.payload, error);
    const std::string what = c.topic + " " + c.payload.substr(0, 10);
    ASSERT_EQ(request.has_value(), c.taken) << what;
    if (!c.taken) {
      EXPECT_FALSE(error.empty()) << what;
      EXPECT_LT(error.size(), 200u) << "a dropped message is named briefly: " << what;
      continue;
    }
    EXPECT_EQ(request->all, c.all) << what;
    EXPECT_EQ(request->relay, c.relay) << what;
    EXPECT_EQ(request->action, c.action) << what;
  }

  // Pulses: a length of the message's own, or the relay's configured one.
  EXPECT_EQ(topics.RelayPulseFilter(), "lab/relays/bench/relay/+/pulse");
  const std::pair<std::string, std::optional<std::optional<relay::Duration>>> pulses[] = {
      {"500ms", relay::Duration(500)},
      {"2s", relay::Duration(2000)},
      {"", std::optional<relay::Duration>()},
      {"press", std::optional<relay::Duration>()},
      {"PRESS", std::optional<relay::Duration>()},
      {"0ms", std::nullopt},
      {"5 s", std::nullopt},
      {"-1s", std::nullopt},
      {"ON", std::nullopt},
  };
  for (const auto& [payload, length] : pulses) {
    std::string error;
    const auto request = serve::mqtt::ParseSetMessage(topics, r + "7/pulse", payload, error);
    ASSERT_EQ(request.has_value(), length.has_value()) << payload << ": " << error;
    if (!request) continue;
    EXPECT_EQ(request->relay, 7);
    EXPECT_EQ(request->action, serve::Command::Action::Pulse);
    EXPECT_EQ(request->length, *length) << payload;
  }
  for (const std::string& topic : {r + "17/pulse", r + "/pulse", r + "pulse", std::string("lab/relays/bench/all/pulse")}) {
    std::string error;
    EXPECT_FALSE(serve::mqtt::ParseSetMessage(topics, topic, "", error)) << topic;
  }
}

// The board's settings from home automation: its restore policy, and the
// length of a relay's configured pulse.
TEST(SetMessages, SettingsTakenAndDropped) {
  const serve::mqtt::BoardTopics topics = serve::mqtt::TopicsFor("relaypanel", "bench");
  std::array<bool, relay::kRelayCount> pulses{};
  pulses[4] = true;  // relay 5 has a pulse
  struct Case {
    std::string topic;
    std::string payload;
    std::string taken;  // "restore last", "pulse 5 200"; "" when dropped
    std::string error;
  };
  const Case cases[] = {
      {"relaypanel/bench/restore/set", "last", "restore last", ""},
      {"relaypanel/bench/restore/set", "off", "restore off", ""},
      {"relaypanel/bench/restore/set", "LAST", "", "not leave, last or off: \"LAST\""},
      {"relaypanel/bench/relay/5/pulse_length/set", "200", "pulse 5 200", ""},
      {"relaypanel/bench/relay/5/pulse_length/set", "10", "pulse 5 10", ""},
      {"relaypanel/bench/relay/5/pulse_length/set", "3600000", "pulse 5 3600000", ""},
      {"relaypanel/bench/relay/5/pulse_length/set", "9", "", "not a pulse length of 10 to 3600000 ms: \"9\""},
      {"relaypanel/bench/relay/5/pulse_length/set", "3600001", "", "not a pulse length of 10 to 3600000 ms"},
      {"relaypanel/bench/relay/5/pulse_length/set", "2s", "", "not a pulse length of 10 to 3600000 ms"},
      {"relaypanel/bench/relay/6/pulse_length/set", "200", "", "relay 6 has no configured pulse"},
      {"relaypanel/bench/relay/17/pulse_length/set", "200", "", "no relay 17 (1 to 16)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(serve::mqtt::IsSettingTopic(topics, c.topic)) << c.topic;
    std::string error;
    const auto change = serve::mqtt::ParseSettingMessage(topics, c.topic, c.payload, pulses, error);
    std::string taken;
    if (change && change->restore) taken = std::string("restore ") + serve::RestorePolicyWord(*change->restore);
    if (change && change->pulse) taken = "pulse " + std::to_string(change->relay) + " " + std::to_string(change->pulse->count());
    EXPECT_EQ(taken, c.taken) << c.topic << " " << c.payload;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.topic << " " << c.payload;
  }
  EXPECT_FALSE(serve::mqtt::IsSettingTopic(topics, "relaypanel/bench/relay/5/set"));
  EXPECT_FALSE(serve::mqtt::IsSettingTopic(topics, "relaypanel/other/restore/set"));
}

// A board's home-automation id: the configured one, else the by-id entry,
// else the by-path entry that leads to its device (whatever name the board
// was reached by), else its device path; said when it can change.
TEST(Discovery, StableIds) {
  namespace fs = std::filesystem;
  relaytest::PtyPair board;
  const fs::path root = fs::temp_directory_path() / ("relaypanel-ids-" + std::to_string(::getpid()));
  const serve::mqtt::SerialLinkDirectories dirs{(root / "by-id").string(), (root / "by-path").string()};
  fs::create_directories(dirs.byId);
  fs::create_directories(dirs.byPath);
  fs::create_symlink("/nonexistent/ttyUSB9", fs::path(dirs.byId) / "usb-Other_Adapter-if00-port0");
  fs::create_symlink(board.SlavePath(), fs::path(dirs.byId) / "usb-QinHeng_CH340_A1B2-if00-port0");
  fs::create_symlink(board.SlavePath(), fs::path(dirs.byPath) / "pci-0000:00:14.0-usb-0:2:1.0-port0");
  const fs::path alias = root / "com1";
  fs::create_symlink(board.SlavePath(), alias);
  using Source = serve::mqtt::StableId::Source;
  std::string pts = board.SlavePath().substr(5);
  for (char& c : pts) c = c == '/' ? '_' : c;

  const auto id = [&](const std::string& configured) { return serve::mqtt::StableDeviceId(configured, alias.string(), dirs); };
  EXPECT_EQ(id("bench rig/1").id, "relaypanel_bench_rig_1");
  EXPECT_EQ(id("bench rig/1").source, Source::Configured);
  EXPECT_EQ(id("").id, "relaypanel_usb-QinHeng_CH340_A1B2-if00-port0");
  EXPECT_EQ(id("").source, Source::ById);
  fs::remove(fs::path(dirs.byId) / "usb-QinHeng_CH340_A1B2-if00-port0");
  EXPECT_EQ(id("").id, "relaypanel_pci-0000_00_14_0-usb-0_2_1_0-port0");
  EXPECT_EQ(id("").source, Source::ByPath);
  EXPECT_EQ(serve::mqtt::IdNotice("bench", id(""), "/etc/relaypanel/boards.toml"),
            "its home-automation id relaypanel_pci-0000_00_14_0-usb-0_2_1_0-port0 comes from the USB socket it "
            "is plugged into (/dev/serial/by-path): it changes when the board moves to another socket; to keep "
            "it, set id = \"...\" in [board.bench] of /etc/relaypanel/boards.toml");
  fs::remove_all(dirs.byPath);
  EXPECT_EQ(id("").id, "relaypanel_" + pts);
  EXPECT_EQ(id("").source, Source::DevicePath);
  EXPECT_EQ(serve::mqtt::IdNotice("bench", id(""), "b.toml"),
            "its home-automation id relaypanel_" + pts + " comes from its device path: it changes when the "
            "system numbers the device otherwise; to keep it, set id = \"...\" in [board.bench] of b.toml");
  EXPECT_EQ(serve::mqtt::IdNotice("bench", {"relaypanel_x", Source::ById}, "b.toml"), "");
  EXPECT_EQ(serve::mqtt::IdNotice("bench", {"relaypanel_x", Source::Configured}, "b.toml"), "");
  fs::remove_all(root);
  EXPECT_EQ(serve::mqtt::AdapterSerialNumber(board.SlavePath()), "") << "a pseudo-terminal is no USB device";
}

TEST(Discovery, TheEarlierConfigsAndHomeAssistantsStatus) {
  EXPECT_EQ(serve::mqtt::DiscoveryStatusTopic("homeassistant"), "homeassistant/status");
  EXPECT_EQ(serve::mqtt::EarlierConfigFilter("homeassistant", "relaypanel_x"), "homeassistant/switch/relaypanel_x/+/config");
  const std::pair<std::string, bool> topics[] = {
      {"homeassistant/switch/relaypanel_x/relay5/config", true},
      {"homeassistant/switch/relaypanel_x/relay16/config", true},
      {"homeassistant/switch/relaypanel_x//config", false},
      {"homeassistant/switch/relaypanel_x/a/b/config", false},
      {"homeassistant/switch/relaypanel_y/relay5/config", false},
      {"homeassistant/device/relaypanel_x/config", false},
      {"homeassistant/switch/relaypanel_x/relay5", false},
  };
  for (const auto& [topic, earlier] : topics) {
    EXPECT_EQ(serve::mqtt::IsEarlierConfigTopic("homeassistant", "relaypanel_x", topic), earlier) << topic;
  }
  EXPECT_TRUE(serve::mqtt::IsEarlierConfig(R"({"name":"Relay 5","unique_id":"relaypanel_x_relay5"})"));
  EXPECT_FALSE(serve::mqtt::IsEarlierConfig(""));
  EXPECT_FALSE(serve::mqtt::IsEarlierConfig(R"({"migrate_discovery":true})"));
  EXPECT_EQ(serve::mqtt::AttributesPayload("COM1", "/dev/ttyUSB0", "2026-12-16T10:00:00Z"),
            R"({"port":"COM1","device":"/dev/ttyUSB0","last_answer":"2026-12-16T10:00:00Z"})");
}

// The web server's connections: a client holds 16 at most, an IPv6 client
// counted by its /64; waiting connections beyond the limit make room by
// cutting the one that waited longest. A connection is a socket pair here:
// the guard's shutdown shows as the end of the peer's stream.
class GuardedConnections {
 public:
  explicit GuardedConnections(serve::web::SlowSenderGuard::Limits limits)
      : guard_(limits, [this](const std::string&, const std::string& why) {
          std::lock_guard lock(mutex_);
          said_.push_back(why);
        }) {}
  ~GuardedConnections() {
    for (auto& pair : pairs_) {
      guard_.Closed(&pair);
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
  // A new connection from `client`; its number.
  std::size_t Open(const std::string& client) {
    std::array<int, 2>& pair = pairs_.emplace_back();
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    guard_.Opened(&pair, pair[0], client);
    return pairs_.size() - 1;
  }
  void Received(std::size_t n) { guard_.Received(&pairs_[n]); }
  // Whether connection n was shut down.
  bool Cut(std::size_t n) {
    char byte;
    return ::recv(pairs_[n][1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::vector<std::string> Said() {
    std::lock_guard lock(mutex_);
    return said_;
  }

 private:
  std::deque<std::array<int, 2>> pairs_;  // stable addresses: the guard's keys
  std::mutex mutex_;
  std::vector<std::string> said_;
  serve::web::SlowSenderGuard guard_;
};

TEST(ConnectionGuard, SixteenPerClientAnIPv6ClientByItsSlash64) {
  using namespace std::chrono_literals;
  GuardedConnections connections({10s, 60s, 16, 1000});
  std::vector<std::size_t> first;
  for (int i = 1; i <= 16; ++i) first.push_back(connections.Open("2001:db8:1:2::" + std::to_string(i)));
  for (const std::size_t n : first) EXPECT_FALSE(connections.Cut(n)) << n;
  // Another address of the same /64; an IPv4 address; another /64.
  const std::size_t seventeenth = connections.Open("2001:db8:1:2:ffff::1");
  const std::size_t v4 = connections.Open("192.0.2.1");
  const std::size_t other = connections.Open("2001:db8:1:3::1");
  EXPECT_TRUE(connections.Cut(seventeenth));
  EXPECT_FALSE(connections.Cut(v4));
  EXPECT_FALSE(connections.Cut(other));
  ASSERT_EQ(connections.Said().size(), 1U);
  EXPECT_EQ(connections.Said()[0],
            "refused a connection from 2001:db8:1:2:ffff::1: 16 are open from 2001:db8:1:2::/64 already");
  // Sixteen IPv4 addresses are sixteen clients.
  for (int i = 2; i <= 17; ++i) EXPECT_FALSE(connections.Cut(connections.Open("192.0.2." + std::to_string(i))));

  // The local socket's clients all have one address and no limit.
  GuardedConnections local({10s, 60s, 0, 1000});
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(local.Cut(local.Open("local"))) << i;
}

TEST(ConnectionGuard, ANewConnectionMakesRoomByCuttingTheLongestWaiting) {
  using namespace std::chrono_literals;
  GuardedConnections connections({10s, 60s, 16, 3});
  const std::size_t a = connections.Open("192.0.2.1");
  const std::size_t b = connections.Open("192.0.2.2");
  const std::size_t c = connections.Open("192.0.2.3");
  connections.Received(a);  // its request is all there: no longer waiting
  const std::size_t d = connections.Open("192.0.2.4");
  EXPECT_FALSE(connections.Cut(a));
  EXPECT_FALSE(connections.Cut(b));
  const std::size_t e = connections.Open("192.0.2.5");  // four wait: b goes
  EXPECT_TRUE(connections.Cut(b));
  for (const std::size_t n : {a, c, d, e}) EXPECT_FALSE(connections.Cut(n)) << n;
  ASSERT_EQ(connections.Said().size(), 1U);
  EXPECT_EQ(connections.Said()[0], "cut off a connection from 192.0.2.2, the one that waited longest for its "
                                   "request: 3 connections wait for one");
}

}  // namespace

namespace {
// A request of `sender` for relay `relay` (`action`), from `noun`'s source;
// one someone waits for with `waited`.
serve::Request Asked(const std::string& sender, int relay, serve::Command::Action action,
                     const std::string& noun = "web command", bool waited = true) {
  serve::Request request;
  request.board = "bench";
  request.command.relay = relay;
  request.command.action = action;
  request.source.noun = noun;
  request.source.sender = sender;
  if (waited) request.reply = std::make_shared<serve::Reply>();
  return request;
}
// The queue's commands in the order it gives them: "sender:relay" each.
std::vector<std::string> Drained(serve::CommandQueue& queue) {
  std::vector<std::string> order;
  while (!queue.Empty()) {
    const serve::QueuedCommand next = queue.Next();
    order.push_back(next.request.source.sender + ":" + std::to_string(next.request.command.relay));
  }
  return order;
}
}  // namespace

// A flood by one sender waits behind another's command, not before it; each
// sender's own commands keep their order; one sender gets half the queue.
TEST(CommandQueue, SendersTakeTurns) {
  using Action = serve::Command::Action;
  using Added = serve::CommandQueue::Added;
  const auto now = std::chrono::steady_clock::now();
  serve::CommandQueue queue;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.Add(Asked("user alice", i, Action::Toggle), now), Added::Queued);
  EXPECT_EQ(queue.Add(Asked("user bob", 9, Action::On), now), Added::Queued);
  EXPECT_EQ(queue.Add(Asked("user alice", 4, Action::Toggle), now), Added::Queued);
  EXPECT_EQ(queue.Add(Asked("mqtt", 12, Action::On, "MQTT message", false), now), Added::Queued);
  EXPECT_EQ(Drained(queue), (std::vector<std::string>{"user alice:1", "user bob:9", "mqtt:12", "user alice:2",
                                                      "user alice:3", "user alice:4"}));

  // Alice's half of the queue, then hers are refused while others still fit.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(queue.Add(Asked("user alice", 1, Action::Toggle), now), Added::Queued) << i;
  EXPECT_EQ(queue.Add(Asked("user alice", 1, Action::Toggle), now), Added::SenderFull);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(queue.Add(Asked("2001:db8::/64", 2, Action::Toggle), now), Added::Queued) << i;
  EXPECT_EQ(queue.Add(Asked("user bob", 3, Action::On), now), Added::Full);
  // Served in turns: alice was served last (her relay 4 above).
  EXPECT_EQ(queue.Next().request.source.sender, "2001:db8::/64");
  EXPECT_EQ(queue.Add(Asked("user bob", 3, Action::On), now), Added::Queued);
  EXPECT_EQ(queue.Next().request.source.sender, "user bob") << "never served: its turn comes first";
  EXPECT_EQ(queue.Next().request.source.sender, "user alice");
  EXPECT_EQ(queue.Next().request.source.sender, "2001:db8::/64");
}

// A set nobody waits for replaces an older one of its source for the same
// relays; anything else keeps its place.
TEST(CommandQueue, ALaterSetReplacesTheOlderForTheSameRelays) {
  using Action = serve::Command::Action;
  using Added = serve::CommandQueue::Added;
  const auto now = std::chrono::steady_clock::now();
  serve::CommandQueue queue;
  EXPECT_EQ(queue.Add(Asked("mqtt", 7, Action::On, "MQTT message", false), now), Added::Queued);
  EXPECT_EQ(queue.Add(Asked("mqtt", 5, Action::On, "MQTT message", false), now), Added::Queued);
  // 200 alternating sets of relay 7: one stays, the newest (off), last.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(queue.Add(Asked("mqtt", 7, i % 2 == 0 ? Action::On : Action::Off, "MQTT message", false), now), Added::Replaced);
  }
  struct Kept {
    serve::Request request;
    Added added;
  };
  serve::Request all = Asked("mqtt", 0, Action::On, "MQTT message", false);
  all.command.all = true;
  serve::Request allOff = all;
  allOff.command.action = Action::Off;
  serve::Request scene = Asked("mqtt", 0, Action::Several, "MQTT message", false);
  scene.command.label = "scene evening";
  Kept kept[] = {
      {Asked("mqtt", 7, Action::Toggle, "MQTT message", false), Added::Queued},  // a toggle counts
      {Asked("mqtt", 7, Action::Pulse, "MQTT message", false), Added::Queued},
      {Asked("schedule", 7, Action::On, "scheduled switch", false), Added::Queued},  // another source
      {Asked("user bob", 7, Action::Off), Added::Queued},                           // answered on its own
      {all, Added::Queued},
      {allOff, Added::Replaced},
      {scene, Added::Queued},
      {scene, Added::Queued},
  };
  for (Kept& k : kept) EXPECT_EQ(queue.Add(std::move(k.request), now), k.added);
  std::vector<std::string> actions;
  while (!queue.Empty()) {
    const serve::Command command = queue.Next().request.command;
    actions.push_back(std::to_string(command.relay) + (command.all ? "all" : "") + ":" +
                      std::to_string(static_cast<int>(command.action)));
  }
  // On 0, Off 1, Toggle 2, Pulse 3, Several 4: MQTT's relay 5, the
  // schedule's and bob's in their turns, then MQTT's in their order.
  EXPECT_EQ(actions, (std::vector<std::string>{"5:0", "7:0", "7:1", "7:1", "7:2", "7:3", "0all:1", "0:4", "0:4"}));
}

// Streams by holder: a share each, and the total; a stream ended gives its
// shares back.
// What a command comes to before anything is sent: the relays as asked and
// the request, from the command and the states the board holds.
TEST(CommandPlan, RelaysAsAskedAndTheRequest) {
  using Action = serve::Command::Action;
  using Outcome = serve::CommandPlan::Outcome;
  const auto make = [](Action action, int relay, bool all = false) {
    serve::Command command;
    command.action = action;
    command.relay = relay;
    command.all = all;
    return command;
  };
  relay::RelayStates holds{};
  holds[1] = true;  // relay 2 on
  relay::BoardRules rules;
  rules.pulse[4] = relay::Duration(300);  // relay 5's pulse
  serve::Command several = make(Action::Several, 0);
  several.several = {{3, Action::On}, {2, Action::Toggle}, {1, Action::Off}};
  serve::Command exact = make(Action::Several, 0);
  exact.exact = relay::RelayStates{};
  (*exact.exact)[15] = true;
  serve::Command ownLength = make(Action::Pulse, 6);
  ownLength.length = relay::Duration(50);
  struct Case {
    std::string what;
    serve::Command command;
    std::optional<relay::RelayStates> holds;
    Outcome outcome;
    std::string asked;  // "3+ 2- 1-"
    std::string request;  // kind and what it carries
    std::string pulse;    // its length in ms, "" for none
  };
  const Case cases[] = {
      {"on", make(Action::On, 4), std::nullopt, Outcome::Ready, "4+", "relays 4+", ""},
      {"toggle, states known", make(Action::Toggle, 2), holds, Outcome::Ready, "2-", "relays 2-", ""},
      {"toggle, states not known", make(Action::Toggle, 2), std::nullopt, Outcome::NeedStates, "", "relays", ""},
      {"several in order", several, holds, Outcome::Ready, "3+ 2- 1-", "relays 3+ 2- 1-", ""},
      {"all off", make(Action::Off, 0, true), holds, Outcome::Ready,
       "1- 2- 3- 4- 5- 6- 7- 8- 9- 10- 11- 12- 13- 14- 15- 16-", "all off (no states)", ""},
      {"exact", exact, holds, Outcome::Ready, "1- 2- 3- 4- 5- 6- 7- 8- 9- 10- 11- 12- 13- 14- 15- 16+",
       "exact 0001", ""},
      {"pulse, configured", make(Action::Pulse, 5), std::nullopt, Outcome::Ready, "5+", "relays 5+", "300"},
      {"pulse, its own", ownLength, std::nullopt, Outcome::Ready, "6+", "relays 6+", "50"},
      {"pulse, no length", make(Action::Pulse, 7), std::nullopt, Outcome::Invalid, "7+", "relays 7+", ""},
  };
  for (const Case& c : cases) {
    const serve::CommandPlan plan = serve::PlanCommand(c.command, c.holds, rules);
    EXPECT_EQ(plan.outcome, c.outcome) << c.what;
    std::string asked;
    for (const auto& [relay, on] : plan.asked) asked += (asked.empty() ? "" : " ") + std::to_string(relay) + (on ? "+" : "-");
    EXPECT_EQ(asked, c.asked) << c.what;
    std::string request;
    switch (plan.request.kind) {
      case relay::SwitchRequest::Kind::Relays:
        request = "relays";
        for (const auto& [relay, on] : plan.request.relays) request += " " + std::to_string(relay) + (on ? "+" : "-");
        break;
      case relay::SwitchRequest::Kind::All:
        request = std::string("all ") + (plan.request.on ? "on" : "off") + (plan.withStates ? "" : " (no states)");
        break;
      case relay::SwitchRequest::Kind::Exact:
        request = "exact " + relay::HexStatesText(plan.request.target);
        break;
    }
    EXPECT_EQ(request, c.request) << c.what;
    EXPECT_EQ(plan.pulse ? std::to_string(plan.pulse->count()) : "", c.pulse) << c.what;
  }
}

TEST(StreamShares, EachHolderItsShare) {
  serve::web::StreamShares shares(5, 2);
  struct Try {
    std::vector<std::string> holders;
    std::string why;  // "" when taken
  };
  const Try tries[] = {
      {{"192.0.2.1", "user kiosk"}, ""},
      {{"192.0.2.2", "user kiosk"}, ""},
      {{"192.0.2.3", "user kiosk"}, "2 event streams of user kiosk are open already"},
      {{"192.0.2.1"}, ""},
      {{"192.0.2.1"}, "2 event streams of 192.0.2.1 are open already"},
      {{"192.0.2.4", "user alice"}, ""},
      {{"192.0.2.5"}, ""},
      {{"192.0.2.6"}, "5 event streams are open already"},
  };
  for (const Try& t : tries) EXPECT_EQ(shares.Take(t.holders), t.why) << t.holders.front();
  shares.Give({"192.0.2.1", "user kiosk"});
  EXPECT_EQ(shares.Take({"192.0.2.3", "user kiosk"}), "");
}
