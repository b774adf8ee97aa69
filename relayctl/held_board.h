// The board on a port relayctl holds itself: its board session (the
// configuration's rules), commands planned and sent here, then the board
// asked and compared, unless --no-verify.
#pragma once

#include "board_access.h"
#include "board_session.h"

namespace relayctl {

class HeldBoard : public BoardAccess {
 public:
  // `board` is open; `settings` the configured board at its port, if any.
  HeldBoard(relay::BoardSession& board, const CommandLine& options, const relay::BoardSettings* settings);

  Outcome Status() override;
  Outcome Switch(const relay::RelaySelection& relays, bool on) override;
  Outcome Toggle(const relay::RelaySelection& relays) override;
  Outcome Set(const relay::RelayStates& state) override;
  Outcome Scene(const std::string& name) override;
  Outcome Pulse(const PulseAsked& pulse, int& endedBy) override;

 private:
  OutputBoard Output() const;
  Outcome Shown(Cause cause, std::string message, const relay::RelayStates& states) const;
  std::optional<relay::RelayStates> Ask(Outcome& failure);
  std::optional<relay::RelayStates> StatesIfVerifying();
  std::string PartnersNote(const std::vector<std::string>& commands, const std::vector<int>& checked,
                           const relay::RelayStates& wanted, const std::optional<relay::RelayStates>& before) const;
  Outcome NotTaken(const std::vector<std::string>& commands, std::size_t sent) const;
  Outcome Verify(const relay::RelayStates& wanted, const std::vector<int>& checked);
  Outcome ApplyAndVerify(const relay::SwitchRequest& request, const relay::RelayStates& wanted,
                         const std::vector<int>& checked, const std::optional<relay::RelayStates>& current);

  relay::BoardSession& board_;
  const CommandLine& options_;
  const relay::BoardSettings* settings_;
};

}  // namespace relayctl
