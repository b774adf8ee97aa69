/*
 * Passes service state to systemd through sd_notify, holding back repeats with the last status
 * text, which Ready and Status share, and pings with the time of the last one.
 */
#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace serve {

ServiceNotifier::ServiceNotifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Microseconds divided by 2000 give half the watchdog time in milliseconds: 30000000 becomes
    // 15000.
    pingEvery_ = std::chrono::milliseconds(usec / 2000);
  }
}

void ServiceNotifier::Ready(const std::string& status) {
  lastStatus_ = status;
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void ServiceNotifier::Status(const std::string& status) {
  if (status == lastStatus_) return;
  lastStatus_ = status;
  sd_notify(0, ("STATUS=" + status).c_str());
}

void ServiceNotifier::KeepAlive() {
  if (!pingEvery_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPing_ < *pingEvery_) return;
  lastPing_ = now;
  sd_notify(0, "WATCHDOG=1");
}

std::string BridgeStatus(int online, int offline, bool brokerConnected) {
  return std::to_string(online) + " online, " + std::to_string(offline) + " offline; broker " +
         (brokerConnected ? "connected" : "not connected");
}

}  // namespace serve
