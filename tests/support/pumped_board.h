// Boards on pseudo-terminals that answer in lock-step with the panel, for
// end-to-end tests that must not depend on winning a race against the 20 ms
// read time-out on a loaded machine.
//
// BoardPumpingPlatform wraps the real POSIX platform. It notes which board a
// handle belongs to when the port opens, counts the characters sent to it, and
// before every read lets that board take all of them, act on them and put its
// answer on the line; only then does the real read (with its real time-out)
// run. Everything else goes straight to the POSIX platform.
#pragma once

#include "board_model.h"
#include "posix_serial_platform.h"
#include "pty_pair.h"
#include "relay_words.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

namespace relaytest {

// A simulated board holding `hex` ("8101": relays 1, 8 and 16 on); all off
// for anything that is not four hex digits.
inline relaysim::BoardModel BoardWith(std::string_view hex) {
  return relaysim::BoardModel(relay::ParseHexStates(hex).value_or(relay::RelayStates{}));
}

class PumpedBoard {
 public:
  explicit PumpedBoard(relaysim::BoardModel model) : model_(std::move(model)) {}

  const std::string& SlavePath() const { return pty_.SlavePath(); }
  const relaysim::BoardModel& Model() const { return model_; }
  // Every byte the board has received so far.
  const std::string& Received() const { return received_; }
  std::string TakeReceived() { return std::exchange(received_, {}); }
  // When each run of bytes was taken, and the bytes (one command each, as
  // the link reads after every command).
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };
  const std::vector<Arrival>& Arrivals() const { return arrivals_; }

  // Takes the `count` bytes sent since the last pump, acts on them and waits
  // until its answer is readable on the port.
  void Pump(std::size_t count);
  // The board goes away, as when its cable is pulled: the port hangs up.
  void Unplug() { pty_.CloseBoard(); }

 private:
  PtyPair pty_;
  relaysim::BoardModel model_;
  std::string received_;
  std::vector<Arrival> arrivals_;
};

class BoardPumpingPlatform final : public relay::SerialPlatform {
 public:
  // Installs itself as the link's platform; the destructor puts back the
  // previous one.
  explicit BoardPumpingPlatform(std::vector<PumpedBoard*> boards);
  ~BoardPumpingPlatform() override;
  BoardPumpingPlatform(const BoardPumpingPlatform&) = delete;
  BoardPumpingPlatform& operator=(const BoardPumpingPlatform&) = delete;

  relay::Handle Open(const char* deviceName, const relay::PortMap& ports) override;
  bool GetTimeouts(relay::Handle h, relay::CommTimeouts& out) override { return posix_.GetTimeouts(h, out); }
  bool SetTimeouts(relay::Handle h, const relay::CommTimeouts& t) override { return posix_.SetTimeouts(h, t); }
  bool GetState(relay::Handle h, relay::Dcb& dcb) override { return posix_.GetState(h, dcb); }
  bool BuildDcb(const char* definition, relay::Dcb& dcb) override { return posix_.BuildDcb(definition, dcb); }
  bool SetState(relay::Handle h, const relay::Dcb& dcb) override { return posix_.SetState(h, dcb); }
  bool TransmitChar(relay::Handle h, char c, std::uint32_t waitMs) override;
  bool Read(relay::Handle h, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& got) override;
  bool DrainInput(relay::Handle h, std::uint32_t quietMs, std::uint32_t capMs) override {
    return posix_.DrainInput(h, quietMs, capMs);
  }
  bool Lost(relay::Handle h) override { return posix_.Lost(h); }
  int EventDescriptor(relay::Handle h) override { return posix_.EventDescriptor(h); }
  bool Close(relay::Handle h) override;
  void Sleep(std::uint32_t milliseconds) override { posix_.Sleep(milliseconds); }

 private:
  struct Link {
    PumpedBoard* board;
    std::size_t unpumped = 0;
  };
  relay::PosixSerialPlatform posix_;
  relay::SerialPlatform* previous_;
  std::vector<PumpedBoard*> boards_;
  std::map<relay::Handle, Link> links_;
};

}  // namespace relaytest
