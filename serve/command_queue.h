// A board's waiting commands, shared fairly among their senders.
//
// Bounded: kCapacity in all, and kPerSender of them for any one sender (a
// login, an address without a login, a local user, MQTT, the schedule), so
// that a flood by one always leaves room for the others. Served in turns:
// the next command is the oldest of the sender served least recently, so a
// command from another sender waits behind at most one command of each
// flooding sender, never behind the whole flood; each sender's own commands
// keep their order.
//
// A set that nobody waits an answer for (an MQTT message, a schedule's
// event) replaces an older one of the same source still waiting for the
// same relays (one relay switched on or off, or all of them): a burst costs
// the states in between, never the newest, and the queue never fills with
// messages that later ones have made moot.
#pragma once

#include "command.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace serve {

struct QueuedCommand {
  Request request;
  std::chrono::steady_clock::time_point queued;
};

class CommandQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kPerSender = kCapacity / 2;

  enum class Added {
    Queued,
    Replaced,    // queued in the place of an older one, which is gone
    Full,        // not queued: kCapacity wait already
    SenderFull,  // not queued: kPerSender of its sender's wait already
  };
  Added Add(Request request, std::chrono::steady_clock::time_point now);
  // The next command in turn; the queue must not be empty.
  QueuedCommand Next();

  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  // The waiting commands, oldest first, to answer or drop them all or some.
  std::deque<QueuedCommand>& Items() { return items_; }

 private:
  std::deque<QueuedCommand> items_;
  std::uint64_t turns_ = 0;
  // When each sender was last served (its turn): those with commands
  // waiting, and the last one served.
  std::map<std::string, std::uint64_t> lastServed_;
};

// What a queued set stands for, for replacing it: "relay 7", "all"; "" for
// a command nothing replaces (a toggle, a pulse, a scene, several relays,
// or one someone waits an answer for).
std::string ReplaceableTarget(const Request& request);

}  // namespace serve
