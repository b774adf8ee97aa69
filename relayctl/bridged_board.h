// One board as relayctl serve holds it: its own port and link state, so that
// one process can drive several boards on the link's one set of globals.
//
// Every operation swaps the board's link state in, runs the link's usual
// sequence (open and configure, the state query with its drain, a command
// and its read window, close with the time-outs given back) and swaps it out
// again. The port is held, exclusively, from Open until Close or until it is
// found gone.
#pragma once

#include "board_protocol.h"
#include "link_error.h"
#include "serial_link.h"

#include <optional>
#include <string>

namespace relayctl {

class BridgedBoard {
 public:
  // `port` is COMn, as the port mapping names it, or a device path.
  explicit BridgedBoard(std::string port);
  ~BridgedBoard();
  BridgedBoard(const BridgedBoard&) = delete;
  BridgedBoard& operator=(const BridgedBoard&) = delete;

  // Opens and configures the port unless it is held. False when it is not
  // held afterwards; Failure() says why.
  bool Open();
  bool Held() const { return state_.held; }
  // Gives the port back (its own time-outs, then close), if held.
  void Close();

  // A descriptor that becomes readable when bytes arrive unasked or the port
  // goes away; -1 when none is held.
  int EventDescriptor();
  // After the descriptor woke: true when the port has gone away (it is then
  // closed, and Failure() says so); otherwise unasked bytes are thrown away.
  bool CheckLost();

  // The state query; nothing when the board did not answer (or the port is
  // not held, or went away: see Held()).
  std::optional<relay::RelayStates> Query();
  // One command and its read window. False when the port did not take all of
  // it, or has gone away.
  bool Send(const std::string& command);

  // "COM1" or the path given; "COM1 (/dev/ttyUSB0)" with the device.
  const std::string& PortName() const { return portName_; }
  std::string Described() const;
  // The device path as mapped now (links not resolved), "" when none.
  std::string MappedPath() const;
  const relay::LinkError& Failure() const { return failure_; }

 private:
  class Active;  // swaps the board's link state in for one operation
  bool GoneAfter();

  std::string port_;
  std::string portName_;
  relay::LinkState state_{};
  relay::LinkError failure_;
};

}  // namespace relayctl
