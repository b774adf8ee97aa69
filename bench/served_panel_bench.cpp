// A change made through relayctl serve's API, to the lamp's colour in the
// panel that shows the same board through the service: from the API's
// answer (the board's own verification, done) to the lamp showing it, over
// a number of changes. The window runs its event loop meanwhile, as it does
// for a user.
//
// usage: served_panel_bench RELAYCTL RELAYBOARD_SIM [changes]
#include "Unit1.h"
#include "child_process.h"
#include "pty_pair.h"
#include "relay_panel_application.h"
#include "relay_table.h"
#include "serve_client.h"
#include "sim_board.h"
#include "vcl_colors.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A relay with no row in kRelayTable reads as off, the same as a lamp that isn't lit.
bool LampOn(TForm1& form, int relay) {
  for (const RelayRow& row : kRelayTable) {
    if (row.relay == relay) return LookOf(form, row) == RelayLook::On;
  }
  return false;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: served_panel_bench RELAYCTL RELAYBOARD_SIM [changes]\n");
    return 2;
  }
  const int changes = argc > 3 ? std::stoi(argv[3]) : 30;
  // Set before the application object below is built, as Qt picks its platform plugin then;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  relaytest::TempPortsDir ports;
  const std::string runtime = ports.Root() + "/run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);  // as a runtime folder is
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  relaytest::SimBoard board(argv[2], ports, 1, {"--state", "0000"});
  const std::string log = ports.Root() + "/serve.log";
  relaytest::ChildProcess serve({argv[1], "serve", "--port", "COM1", "--name", "bench", "--poll", "0"},
                                {{"XDG_CONFIG_HOME", ports.Root()}, {"XDG_RUNTIME_DIR", runtime}},
                                relaytest::ChildIo{false, "", true, log});
  const std::string socket = runtime + "/relaypanel/serve.sock";
  // Waits for both the socket file and the log's "holding", polling every 20 ms; after 10 s the
  // run goes on without them.
  for (auto until = Clock::now() + std::chrono::seconds(10);
       Clock::now() < until && (!std::filesystem::exists(socket) ||
                                relaytest::FileText(log).find("holding") == std::string::npos);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RelayPanelApplication app(argc, argv);
  TForm1 form;
  client::ServerAddress address;
  address.socket = socket;
  std::vector<double> lags;
  int failures = 0;
  for (int i = 0; i < changes; ++i) {
    // Starts with on and then alternates, so each request asks for the opposite of the one before
    // and the lamp has a change to show.
    const bool on = i % 2 == 0;
    std::atomic<bool> answered{false};
    Clock::time_point answeredAt;
    long status = 0;
    // Post blocks until the answer, so it runs on its own thread while this one keeps the window's
    // events going. The thread writes to this iteration's locals by reference and has to be joined
    // before they go.
    std::thread request([&] {
      client::ServeClient client(address);
      status = client.Post("/api/boards/bench/relays/5", on ? R"({"state":"on"})" : R"({"state":"off"})",
                           std::chrono::seconds(15)).status;
      answeredAt = Clock::now();
      answered = true;
    });
    Clock::time_point shownAt{};
    const auto until = Clock::now() + std::chrono::seconds(20);
    // Runs until both the answer and the lamp's change have come, in either order; the 20 s limit
    // outlasts the request's own 15 s.
    while (Clock::now() < until && (!answered || shownAt == Clock::time_point{})) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      // Only the first sighting counts; a zero time point means not shown yet.
      if (shownAt == Clock::time_point{} && LampOn(form, 5) == on) shownAt = Clock::now();
      if (shownAt == Clock::time_point{}) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // After the join, status and answeredAt, which are not atomic, can be read without a race.
    request.join();
    if (status != 200 || shownAt == Clock::time_point{}) {
      ++failures;
      continue;
    }
    // Signed: a lamp seen at 105 ms and an answer at 107 ms give -2 ms.
    lags.push_back(Ms(shownAt - answeredAt));
  }
  form.close();
  std::sort(lags.begin(), lags.end());
  // Checked before the median and maximum are read, since both index into lags; with 30 lags the
  // median is element 15, the upper of the middle two.
  if (lags.empty()) {
    std::printf("served panel: no change shown (%d failed)\n", failures);
    return 1;
  }
  std::printf("served panel: an API change's lamp, after the API's verified answer: median %.1f ms, max %.1f ms "
              "(%zu changes, %d failed; negative: the lamp was lit before the answer reached the client)\n",
              lags[lags.size() / 2], lags.back(), lags.size(), failures);
  return 0;
}
