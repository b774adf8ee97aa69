// relayctl serve between a broker (mosquitto on 127.0.0.1) and one simulated
// board: the round trip from a set message to the board's new state on the
// broker, and how many set messages per second one bridge carries to one
// board. The protocol paces the line: every command holds it for its 20 ms
// read window, so about 50 commands a second is the ceiling, less the
// verifying query after each run of commands.
//
// usage: bridge_bench RELAYCTL RELAYBOARD_SIM [round trips] [messages]
#include "child_process.h"
#include "mqtt_support.h"
#include "pty_pair.h"
#include "sim_board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Switching commands the board has received so far.
std::size_t Switched(const relaytest::SimBoard& board) {
  const std::string wire = board.ReceivedNow();
  std::size_t count = 0;
  for (std::size_t at = 0; at + 5 <= wire.size(); at += 5) count += wire.compare(at, 5, "ask//") != 0;
  return count;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bridge_bench RELAYCTL RELAYBOARD_SIM [round trips] [messages]\n");
    return 2;
  }
  const int trips = argc > 3 ? std::stoi(argv[3]) : 20;
  const int messages = argc > 4 ? std::stoi(argv[4]) : 500;
  relaytest::TempPortsDir ports;
  relaytest::MqttBroker broker;
  relaytest::SimBoard board(argv[2], ports, 1, {"--state", "0000"});
  relaytest::ChildIo io;
  io.stdinNull = true;
  io.stderrPath = "/dev/null";
  relaytest::ChildProcess bridge({argv[1], "serve", "--socket", "none", "--mqtt", broker.Url(), "--name", "bench", "--poll", "0"},
                                 {{"XDG_CONFIG_HOME", ports.Root()}}, io);
  relaytest::MqttProbe probe(broker.Port(), {"relaypanel/bench/#"});
  if (!probe.WaitFor("relaypanel/bench/available", "online")) {
    std::fprintf(stderr, "the bridge did not come online\n");
    return 1;
  }

  std::vector<double> round;
  for (int i = 0; i < trips; ++i) {
    const bool on = i % 2 == 0;
    const auto start = Clock::now();
    probe.Publish("relaypanel/bench/relay/5/set", on ? "ON" : "OFF");
    if (!probe.WaitFor("relaypanel/bench/relay/5", on ? "ON" : "OFF")) return 1;
    round.push_back(Ms(Clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::sort(round.begin(), round.end());

  const std::size_t before = Switched(board);
  const auto start = Clock::now();
  // Never more than 15 ahead of the board: a set for a relay still waiting
  // would be replaced by the next for the same relay (16 messages on), and
  // every message is to be carried out here.
  for (int i = 0; i < messages; ++i) {
    while (static_cast<std::size_t>(i) >= Switched(board) - before + 15) {
      if (Clock::now() - start > std::chrono::minutes(5)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    probe.Publish("relaypanel/bench/relay/" + std::to_string(i % 16 + 1) + "/set", (i / 16) % 2 == 0 ? "ON" : "OFF");
  }
  while (Switched(board) < before + static_cast<std::size_t>(messages)) {
    if (Clock::now() - start > std::chrono::minutes(5)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = Ms(Clock::now() - start) / 1000;
  std::printf("MQTT set message to the board's new state on the broker: median %.1f ms, max %.1f ms (%d)\n",
              round[round.size() / 2], round.back(), trips);
  std::printf("set messages through one bridge to one board: %.1f per second (%d in %.1f s)\n",
              messages / seconds, messages, seconds);
  return 0;
}
