// The stop of an MQTT client whose network thread is stuck in a name lookup
// (which nothing can interrupt): it gives up when it said it would, and
// leaves the thread running.
#include "mqtt_client.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_lookup;
std::condition_variable g_lookupChanged;
bool g_inLookup = false;
bool g_released = false;
}  // namespace

// Every name lookup of this program (libmosquitto's among them) waits until
// the test releases it, then finds nothing.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  std::unique_lock lock(g_lookup);
  g_inLookup = true;
  g_lookupChanged.notify_all();
  g_lookupChanged.wait(lock, [] { return g_released; });
  *result = nullptr;
  return EAI_NONAME;
}

TEST(MqttStop, GivesUpOnAStuckLookupAfterTheWaitItWasGiven) {
  using Clock = std::chrono::steady_clock;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  serve::mqtt::MqttSettings settings;
  settings.broker.host = "broker.invalid";
  settings.broker.port = 1883;
  settings.clientId = "stop-test";
  settings.willTopic = "relaypanel/test/available";
  settings.willPayload = "offline";
  // Left alive (reachable) for the thread that is left running.
  static auto* client = new serve::mqtt::MqttClient(settings, wake);
  std::string error;
  ASSERT_TRUE(client->Start(error)) << error;
  {
    std::unique_lock lock(g_lookup);
    ASSERT_TRUE(g_lookupChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_inLookup; }));
  }
  constexpr int kWaitMs = 1000;
  const auto start = Clock::now();
  EXPECT_FALSE(client->Stop(kWaitMs));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(took.count(), kWaitMs);
  // A stop that waited half a second more than it was given would pass the
  // next bound.
  EXPECT_LT(took.count(), kWaitMs + 400) << "gave up " << took.count() << " ms after the stop";
  {
    std::lock_guard lock(g_lookup);
    g_released = true;
  }
  g_lookupChanged.notify_all();
}
