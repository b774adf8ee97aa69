// What a service manager is told (systemd's notify protocol, through
// libsystemd): READY once every board has been opened or reported, a one-line
// STATUS when it changes, and WATCHDOG pings while the main loop runs, so that
// a bridge whose loop hangs is restarted. Without NOTIFY_SOCKET (not started
// by systemd) nothing is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace serve {

class ServiceNotifier {
 public:
  ServiceNotifier();

  void Ready(const std::string& status);
  // Sent only when it differs from the last.
  void Status(const std::string& status);
  // A ping when half the watchdog's time has passed since the last.
  void KeepAlive();
  // How long the main loop may wait before it must ping; nothing without a
  // watchdog.
  std::optional<std::chrono::milliseconds> PingEvery() const { return pingEvery_; }

 private:
  std::string lastStatus_;
  std::optional<std::chrono::milliseconds> pingEvery_;
  std::chrono::steady_clock::time_point lastPing_{};
};

// "2 online, 1 offline; broker connected" (or "broker not connected").
std::string BridgeStatus(int online, int offline, bool brokerConnected);

}  // namespace serve
