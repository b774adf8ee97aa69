#include "command_queue.h"

#include <algorithm>

namespace serve {

std::string ReplaceableTarget(const Request& request) {
  const Command& command = request.command;
  if (request.reply || !command.label.empty() || command.only) return {};
  using Action = Command::Action;
  if (command.action != Action::On && command.action != Action::Off) return {};
  return command.all ? "all" : "relay " + std::to_string(command.relay);
}

CommandQueue::Added CommandQueue::Add(Request request, std::chrono::steady_clock::time_point now) {
  const std::string target = ReplaceableTarget(request);
  if (!target.empty()) {
    const auto older = std::find_if(items_.begin(), items_.end(), [&](const QueuedCommand& item) {
      return item.request.source.noun == request.source.noun && ReplaceableTarget(item.request) == target;
    });
    if (older != items_.end()) {
      items_.erase(older);
      items_.push_back({std::move(request), now});
      return Added::Replaced;
    }
  }
  if (items_.size() >= kCapacity) return Added::Full;
  const auto own = std::count_if(items_.begin(), items_.end(), [&](const QueuedCommand& item) {
    return item.request.source.sender == request.source.sender;
  });
  if (static_cast<std::size_t>(own) >= kPerSender) return Added::SenderFull;
  items_.push_back({std::move(request), now});
  return Added::Queued;
}

QueuedCommand CommandQueue::Next() {
  // The first waiting command of each sender; of those, the sender's whose
  // last turn is longest ago (never: 0), the oldest on a tie.
  auto chosen = items_.begin();
  std::uint64_t chosenTurn = UINT64_MAX;
  std::map<std::string, bool> seen;
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (!seen.emplace(it->request.source.sender, true).second) continue;
    const auto served = lastServed_.find(it->request.source.sender);
    const std::uint64_t turn = served == lastServed_.end() ? 0 : served->second;
    if (turn < chosenTurn) {
      chosen = it;
      chosenTurn = turn;
    }
  }
  QueuedCommand next = std::move(*chosen);
  items_.erase(chosen);
  const std::string& sender = next.request.source.sender;
  lastServed_[sender] = ++turns_;
  // Kept for the senders with commands waiting, and the one just served
  // (whose next command may be on its way): the map stays as small as the
  // queue.
  std::erase_if(lastServed_, [&](const auto& served) {
    return served.first != sender && std::none_of(items_.begin(), items_.end(), [&](const QueuedCommand& item) {
             return item.request.source.sender == served.first;
           });
  });
  return next;
}

}  // namespace serve
