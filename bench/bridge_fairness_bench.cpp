// relayctl serve with two boards, A and B, on one bridge: B's round trip from
// a set message to its new state on the broker, first with the bridge idle,
// then while A stays busy (fed 60 set messages a second for its 16 relays,
// more than the protocol's 50 commands a second, so that one waits for each
// relay, a newer message replacing the older; boards take turns, one
// command each, so B should wait for at most one of A's commands).
//
// usage: bridge_fairness_bench RELAYCTL RELAYBOARD_SIM [round trips]
#include "child_process.h"
#include "mqtt_support.h"
#include "pty_pair.h"
#include "sim_board.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `trips` round trips of B's relay 5, sorted; nothing when one never came.
std::optional<std::vector<double>> RoundTrips(relaytest::MqttProbe& probe, int trips) {
  std::vector<double> round;
  for (int i = 0; i < trips; ++i) {
    const bool on = i % 2 == 0;
    const auto start = Clock::now();
    probe.Publish("relaypanel/b/relay/5/set", on ? "ON" : "OFF");
    if (!probe.WaitFor("relaypanel/b/relay/5", on ? "ON" : "OFF")) return std::nullopt;
    round.push_back(Ms(Clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::sort(round.begin(), round.end());
  return round;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bridge_fairness_bench RELAYCTL RELAYBOARD_SIM [round trips]\n");
    return 2;
  }
  const int trips = argc > 3 ? std::stoi(argv[3]) : 20;
  constexpr int kFedPerSecond = 60;
  relaytest::TempPortsDir ports;
  relaytest::MqttBroker broker;
  relaytest::SimBoard a(argv[2], ports, 1, {"--state", "0000"});
  relaytest::SimBoard b(argv[2], ports, 2, {"--state", "0000"});
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = "/dev/null";
  relaytest::ChildProcess bridge({argv[1], "serve", "--socket", "none", "--mqtt", broker.Url(), "--port", "COM1", "--name",
                                  "a", "--port", "COM2", "--name", "b", "--poll", "0"},
                                 {{"XDG_CONFIG_HOME", ports.Root()}}, io);
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/#"});
  if (!probe.WaitFor("relaypanel/a/available", "online") ||
      !probe.WaitFor("relaypanel/b/available", "online")) {
    std::fprintf(stderr, "the bridge did not come online\n");
    return 1;
  }
  const auto idle = RoundTrips(probe, trips);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding; ++i) {
      probe.Publish("relaypanel/a/relay/" + std::to_string(i % 16 + 1) + "/set", (i / 16) % 2 == 0 ? "ON" : "OFF");
      std::this_thread::sleep_for(std::chrono::microseconds(1000000 / kFedPerSecond));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // A's queue fills up
  const auto loaded = RoundTrips(probe, trips);
  feeding = false;
  feeder.join();
  if (!idle || !loaded) {
    std::fprintf(stderr, "a state never came\n");
    return 1;
  }
  const double idleMedian = (*idle)[idle->size() / 2];
  const double loadedMedian = (*loaded)[loaded->size() / 2];
  std::printf("board B's set message to its state, idle bridge: median %.1f ms, max %.1f ms (%d)\n",
              idleMedian, idle->back(), trips);
  std::printf("the same with board A busy (fed %d messages a second): median %.1f ms, max %.1f ms: %.2fx "
              "(target at most 2x)\n",
              kFedPerSecond, loadedMedian, loaded->back(), loadedMedian / idleMedian);
  return 0;
}
