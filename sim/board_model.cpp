/*
 * Turns received bytes into board commands and applies them to the relay states. Feed gathers
 * bytes in pending_ until they end in "//", then hands what came before to Execute, which switches
 * relays, adds the answer to a query or notes unknown text, all in the one Reaction of that call.
 * Since pending_ outlives the call, a command split over two reads still works.
 */
#include "board_model.h"

#include <optional>

namespace relaysim {
namespace {
// A command is at most five characters; more than this without "//" is noise.
constexpr std::size_t kMaxPending = 64;
}  // namespace

void BoardModel::SetPowered(bool powered, const relay::RelayStates& powerOn) {
  // Only a change from off to on loads powerOn; repeating the current power state leaves the
  // relays as they are.
  if (powered && !powered_) states_ = powerOn;
  powered_ = powered;
  // Half a command received before this call must not join up with the bytes after it.
  pending_.clear();
}

BoardModel::Reaction BoardModel::Feed(std::span<const std::uint8_t> bytes) {
  Reaction reaction;
  if (!powered_) return reaction;
  for (const std::uint8_t byte : bytes) {
    pending_.push_back(static_cast<char>(byte));
    if (pending_.size() >= 2 && pending_.ends_with("//")) {
      Execute(pending_.substr(0, pending_.size() - 2), reaction);
      pending_.clear();
    } else if (pending_.size() > kMaxPending) {
      pending_.erase(0, pending_.size() - 1);  // keep a possible first '/'
    }
  }
  return reaction;
}

void BoardModel::Execute(const std::string& command, Reaction& reaction) {
  auto setAll = [&](bool on) {
    if (stuck_) return;
    for (bool& state : states_) {
      reaction.changed = reaction.changed || state != on;
      state = on;
    }
  };
  if (command == "on") {
    setAll(true);
  } else if (command == "off") {
    setAll(false);
  } else if (command == "ask" && stalled_) {
    // unanswered for as long as the stall lasts
  } else if (command == "ask" && missLeft_ > 0) {
    // A stall is tested first, so queries during it do not use up this count.
    --missLeft_;  // held back, as a slow adapter or a busy board may
  } else if (command == "ask") {
    const auto bytes = relay::EncodeRelayStates(states_);
    if (answer_ == Answer::Full) reaction.reply.insert(reaction.reply.end(), bytes.begin(), bytes.end());
    if (answer_ == Answer::FirstByteOnly) reaction.reply.push_back(bytes[0]);
  } else if (const std::optional<relay::CommandEffect> effect = relay::EffectOf(command + "//")) {
    if (stuck_) return;
    // Relays count from 1, the array from 0: "05+" sets index 4.
    bool& state = states_[static_cast<std::size_t>(effect->relay - 1)];
    reaction.changed = reaction.changed || state != effect->on;
    state = effect->on;
    return;
  }
  if (command != "on" && command != "off" && command != "ask") reaction.unknown.push_back(command);
}

std::string BoardModel::OnRelaysText() const { return relay::OnRelaysText(states_); }

std::string BoardModel::StatesText() const { return relay::StatesText(states_); }

}  // namespace relaysim
