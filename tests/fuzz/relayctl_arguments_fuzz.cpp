// relayctl's arguments: any text as relays and as a state, and the plan of
// commands, which must bring a board to the state asked for.
#include "board_model.h"
#include "relay_arguments.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    words.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  std::string error;
  if (const auto selection = relay::ParseRelays(words, error)) {
    for (const int relay : selection->relays) {
      if (relay < 1 || relay > 16) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }

  const auto target = relay::ParseState(text);
  if (!target) return 0;
  // From an unknown state and from one the bytes pick, the plan brings a
  // board there.
  relay::RelayStates current{};
  for (std::size_t i = 0; i < current.size() && i < size; ++i) current[i] = (data[i] & 1) != 0;
  // No relay ever passes through a state that is neither its state before
  // nor after.
  for (const bool known : {false, true}) {
    relaysim::BoardModel board(current);
    const auto plan = relay::PlanCommands(*target, known ? std::optional(current) : std::nullopt);
    for (const std::string& command : plan) {
      board.Feed(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (board.States()[i] != current[i] && board.States()[i] != (*target)[i]) std::abort();
      }
    }
    if (board.States() != *target) std::abort();
    if (plan.size() > 16) std::abort();
    // Known states: never more than relay by relay.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < current.size(); ++i) differ += current[i] != (*target)[i] ? 1 : 0;
    if (known && plan.size() > differ) std::abort();
  }
  return 0;
}
