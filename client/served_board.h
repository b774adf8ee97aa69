// What relayctl serve's API answers, read: its boards, which serve it is,
// and a command's error with its cause.
#pragma once

#include "board_protocol.h"
#include "device_identity.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace client {

struct ServedBoard {
  std::string name;
  std::string port;    // "COM1", or a device path
  std::string device;  // the device, links resolved
  // Which device that is on the serve's machine ("device_id"); nothing
  // when the serve did not say (a board whose device is not there).
  std::optional<relay::DeviceIdentity> identity;
  bool available = false;
  std::array<std::optional<bool>, relay::kRelayCount> on;  // nothing: not known
  std::array<std::string, relay::kRelayCount> names;       // "" when not named
  std::vector<std::string> scenes;                         // the configured scenes' names
  std::vector<std::vector<int>> interlocks;                // each interlock's relays
  // In a command's answer: the relays the rules switched off first.
  std::vector<int> switchedOffFirst;
  // While not available: why, and that in a word ("not-there", "no-answer").
  std::string problem;
  std::string cause;
  // The states, when every relay's is known.
  std::optional<relay::RelayStates> States() const;
};

// One board (GET /api/boards/NAME, an event's data, a command's answer);
// nothing when the text is not one.
std::optional<ServedBoard> ParseBoard(const std::string& json);

struct ServerInfo {
  std::string server;  // "relayctl serve"
  std::string version;
  long pid = 0;
  std::vector<ServedBoard> boards;  // as GET /api lists them
};
// GET /api: nothing when it is not a relayctl serve's answer.
std::optional<ServerInfo> ParseServerInfo(const std::string& json);

struct ServedError {
  std::string error;  // in words
  std::string cause;  // "refused", "not-there", ...; "" when not given
};
// {"error": ..., "cause": ...}; the whole body as the error when it is not
// such a thing.
ServedError ParseError(const std::string& json);

}  // namespace client
