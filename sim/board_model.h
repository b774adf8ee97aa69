// The relay board's behaviour, without any port: what it does with the bytes
// it receives and what it answers.
//
// "NN+//" and "NN-//" (NN 01..16) switch one relay, "on//" and "off//" all
// sixteen, "ask//" asks for the two state bytes. Anything else is skipped up to
// the next "//"; a command may arrive in pieces. Switching commands get no
// answer.
#pragma once

#include "board_protocol.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace relaysim {

class BoardModel {
 public:
  // How the board answers a query: both bytes, the first only, or not at all.
  enum class Answer { Full, FirstByteOnly, Silent };

  // A stuck board takes every command but switches nothing (a board whose
  // relays do not follow its commands).
  explicit BoardModel(const relay::RelayStates& initial = {}, Answer answer = Answer::Full,
                      bool stuck = false)
      : states_(initial), answer_(answer), stuck_(stuck) {}

  struct Reaction {
    std::vector<std::uint8_t> reply;  // bytes to send back, in order
    bool changed = false;             // a relay changed state
    std::vector<std::string> unknown;  // what came before a "//" and meant nothing
  };
  Reaction Feed(std::span<const std::uint8_t> bytes);
  // The next `count` queries get no answer at all.
  void MissQueries(int count) { missLeft_ = count; }
  // A stalled board leaves every query unanswered but still switches, until
  // it is no longer stalled.
  void SetStalled(bool stalled) { stalled_ = stalled; }
  bool Stalled() const { return stalled_; }
  // Without power the board takes nothing at all; when the power comes back
  // its relays are at `powerOn`, as a board's are after a power cut.
  void SetPowered(bool powered, const relay::RelayStates& powerOn);
  bool Powered() const { return powered_; }

  const relay::RelayStates& States() const { return states_; }
  // "1000000100000001": relay 1 first.
  std::string StatesText() const;
  // "1 8 16": the relays that are on, by number ("none" when none is).
  std::string OnRelaysText() const;

 private:
  void Execute(const std::string& command, Reaction& reaction);

  relay::RelayStates states_;
  Answer answer_;
  bool stuck_;
  int missLeft_ = 0;
  bool stalled_ = false;
  bool powered_ = true;
  std::string pending_;  // received bytes not yet ended by "//"
};

}  // namespace relaysim
