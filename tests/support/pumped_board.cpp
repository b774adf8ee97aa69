#include "pumped_board.h"

#include "port_names.h"
#include "serial_link.h"

#include <sys/ioctl.h>

#include <filesystem>
#include <stdexcept>

namespace relaytest {

void PumpedBoard::Pump(std::size_t count) {
  if (count == 0) return;
  const std::vector<std::uint8_t> bytes = pty_.BoardReceives(count);
  if (bytes.size() != count) throw std::runtime_error("the board did not get what was sent");
  received_.append(bytes.begin(), bytes.end());
  arrivals_.push_back({std::chrono::steady_clock::now(), std::string(bytes.begin(), bytes.end())});
  const relaysim::BoardModel::Reaction reaction = model_.Feed(bytes);
  if (reaction.reply.empty()) return;
  int queued = 0;
  ::ioctl(pty_.SlaveFd(), FIONREAD, &queued);
  pty_.BoardSends(reaction.reply);
  if (!pty_.WaitUntilQueued(static_cast<std::size_t>(queued) + reaction.reply.size())) {
    throw std::runtime_error("the board's answer did not reach the port");
  }
}

BoardPumpingPlatform::BoardPumpingPlatform(std::vector<PumpedBoard*> boards)
    : previous_(relay::SetPlatform(this)), boards_(std::move(boards)) {
  relay::ResetLinkState();
}

BoardPumpingPlatform::~BoardPumpingPlatform() { relay::SetPlatform(previous_); }

relay::Handle BoardPumpingPlatform::Open(const char* deviceName, const relay::PortMap& ports) {
  const relay::Handle h = posix_.Open(deviceName, ports);
  if (h == relay::kInvalidHandle) return h;
  std::error_code error;
  const auto target = std::filesystem::canonical(*ports.DevicePath(deviceName), error);
  for (PumpedBoard* board : boards_) {
    std::error_code gone;  // a board that was unplugged has no path any more
    if (!error && target == std::filesystem::canonical(board->SlavePath(), gone)) {
      links_[h] = Link{board};
    }
  }
  return h;
}

bool BoardPumpingPlatform::TransmitChar(relay::Handle h, char c, std::uint32_t waitMs) {
  const bool taken = posix_.TransmitChar(h, c, waitMs);
  if (taken && links_.contains(h)) ++links_[h].unpumped;
  return taken;
}

bool BoardPumpingPlatform::Read(relay::Handle h, std::uint8_t* buffer, std::uint32_t size,
                                std::uint32_t& got) {
  const auto it = links_.find(h);
  if (it != links_.end()) {
    it->second.board->Pump(std::exchange(it->second.unpumped, 0));
  }
  return posix_.Read(h, buffer, size, got);
}

bool BoardPumpingPlatform::Close(relay::Handle h) {
  if (const auto it = links_.find(h); it != links_.end()) {
    it->second.board->Pump(std::exchange(it->second.unpumped, 0));
    links_.erase(it);
  }
  return posix_.Close(h);
}

}  // namespace relaytest
