// The boards' failsafes: when the service loses contact with whatever
// commands a board (its MQTT broker, or a client's heartbeats) for the
// failsafe's `after`, the board's relays go to the failsafe state (all off,
// or the relays listed off), through the board's rules and recorded with the
// source "failsafe". It trips once per loss of contact, and again when the
// board comes back while contact is still lost; it watches again once
// contact is back, and switches nothing back by itself. Its state, shown in
// the board's view, stays "tripped" until a front-end's command to the
// board is carried out (someone is in control again), then "armed".
#pragma once

#include "front_end.h"

#include <optional>
#include <string>
#include <vector>

namespace serve {

class FailsafeFrontEnd : public FrontEnd {
 public:
  bool Start(Hub& hub, std::string& error) override;
  Clock::time_point NextWake() const override;
  void Turn(Hub& hub) override;
  // Again after the other front-ends' turn: a heartbeat or a connection they
  // took in counts at once.
  void Turned(Hub& hub) override { Turn(hub); }
  void OnlineChanged(const BoardWorker& board) override;
  void Recorded(const BoardWorker& board, const SwitchRecord& record) override;
  void Heartbeat(const std::string& board) override;
  // The board's failsafe state.
  void AddToView(const BoardWorker& board, BoardView& view) const override;

 private:
  struct Board {
    BoardWorker* worker = nullptr;
    relay::Failsafe failsafe;
    // Since when contact is lost (nothing while it holds), and whether the
    // failsafe tripped during this loss.
    std::optional<Clock::time_point> lostSince;
    bool tripped = false;
    bool tripAgain = false;  // the board came back while contact is lost
    FailsafeState shown = FailsafeState::Armed;  // in the board's view
    std::optional<Clock::time_point> lastHeartbeat;
  };

  // Whether contact holds now: the board's broker connection, or a heartbeat
  // within `after` (the service's start counting as one).
  bool Contact(const Hub& hub, const Board& board, Clock::time_point now) const;
  void Trip(Hub& hub, Board& board, const std::string& why);
  std::string LostText(const Board& board) const;
  // What the board's view shows, and the listeners told of a change.
  static void Show(Board& board, FailsafeState state);
  // The last heartbeat, the service's start counting as one.
  Clock::time_point LastSignOfLife(const Board& board) const;

  std::vector<Board> boards_;
  Clock::time_point started_{};
};

}  // namespace serve
