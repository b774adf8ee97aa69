// A way into the service (the MQTT broker, the web server, and whatever
// comes later): it hands commands to the hub and hears what happens on the
// boards as a listener. Everything here runs on the hub's thread.
#pragma once

#include "board_worker.h"

#include <chrono>
#include <optional>
#include <string>

namespace serve {

class Hub;

class FrontEnd : public BoardListener {
 public:
  // Starts it once every board has been opened. False, with `error`, when
  // it cannot (the service then ends, exit 3).
  virtual bool Start(Hub&, std::string& /*error*/) { return true; }
  // When it next has work of its own (max when it has none).
  virtual Clock::time_point NextWake() const { return Clock::time_point::max(); }
  // A descriptor of its own for the loop to wait on (a timer), -1 for none:
  // when it is readable, the loop takes a turn.
  virtual int WaitDescriptor() const { return -1; }
  // A turn of the loop, before the boards': what came in since the last.
  virtual void Turn(Hub&) {}
  // After the boards' turn.
  virtual void Turned(Hub&) {}
  // The service ends: Ending before the boards are closed, Stop after.
  virtual void Ending() {}
  virtual void Stop() {}
  // For the service manager's status line: whether its connection holds;
  // nothing for a front-end without one.
  virtual std::optional<bool> Connected() const { return std::nullopt; }
  // Whether its connection for that board holds; nothing when it has none.
  virtual std::optional<bool> ConnectedFor(const std::string& /*board*/) const { return std::nullopt; }
  // A client's sign of life for `board` (a heartbeat), whichever front-end
  // it came through.
  virtual void Heartbeat(const std::string& /*board*/) {}
  // SIGHUP: read again what it reads from files.
  virtual void Reread(Hub&) {}
  // Words for the status line when something is amiss ("history failing");
  // "" otherwise.
  virtual std::string StatusNote() const { return ""; }
};

}  // namespace serve
