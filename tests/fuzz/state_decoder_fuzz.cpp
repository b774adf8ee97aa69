// The board's state answer: any bytes in the reply buffer.
#include "board_protocol.h"
#include "serial_link.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  relay::ReplyBuffer.fill(0);
  std::copy_n(data, std::min(size, relay::kReplySize), relay::ReplyBuffer.begin());
  const relay::RelayStates states = relay::DecodeRelayStates();
  // Exactly the first two bytes decide, bit for bit.
  const auto bytes = relay::EncodeRelayStates(states);
  if (bytes[0] != relay::ReplyBuffer[0] || bytes[1] != relay::ReplyBuffer[1]) std::abort();
  return 0;
}
