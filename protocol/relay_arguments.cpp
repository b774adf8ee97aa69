#include "relay_arguments.h"

#include <algorithm>

namespace relayctl {
namespace {

std::optional<int> RelayNumber(std::string_view text) {
  if (text.empty() || text.size() > 2 || text.front() == '0') return std::nullopt;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > relay::kRelayCount) return std::nullopt;
  return number;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t Index(int relay) { return static_cast<std::size_t>(relay - 1); }

}  // namespace

std::optional<RelaySelection> ParseRelays(const std::vector<std::string>& words,
                                          std::string& error) {
  RelaySelection selection;
  if (words.empty()) {
    error = "name the relays: numbers 1-16, ranges like 3-6, or all";
    return std::nullopt;
  }
  if (words.size() == 1 && words.front() == "all") {
    selection.all = true;
    return selection;
  }
  for (const std::string& word : words) {
    const std::size_t dash = word.find('-');
    const std::optional<int> first = RelayNumber(std::string_view(word).substr(0, dash));
    const std::optional<int> last =
        dash == std::string::npos ? first : RelayNumber(std::string_view(word).substr(dash + 1));
    if (!first || !last || *last < *first) {
      error = "not a relay or a range of relays: " + word + " (relays are 1-16)";
      return std::nullopt;
    }
    for (int relay = *first; relay <= *last; ++relay) {
      if (std::find(selection.relays.begin(), selection.relays.end(), relay) ==
          selection.relays.end()) {
        selection.relays.push_back(relay);
      }
    }
  }
  return selection;
}

std::optional<relay::RelayStates> ParseState(std::string_view text) {
  relay::RelayStates states{};
  if (text == "none") return states;
  if (text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; })) {
    return relay::DecodeRelayStates(
        static_cast<std::uint8_t>(HexDigit(text[0]) * 16 + HexDigit(text[1])),
        static_cast<std::uint8_t>(HexDigit(text[2]) * 16 + HexDigit(text[3])));
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::optional<int> relay = RelayNumber(text.substr(start, comma - start));
    if (!relay) return std::nullopt;
    states[Index(*relay)] = true;
    start = comma + 1;
  }
  return states;
}

std::vector<std::string> PlanCommands(const relay::RelayStates& target,
                                      const std::optional<relay::RelayStates>& current) {
  // Candidates: relay by relay from the current state; or everything off
  // (on) first, then the relays that must be on (off).
  const auto fromBase = [&](const relay::RelayStates& base, std::vector<std::string> plan) {
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
      if (base[Index(relay)] != target[Index(relay)]) {
        plan.push_back(target[Index(relay)] ? relay::RelayOnCommand(relay)
                                            : relay::RelayOffCommand(relay));
      }
    }
    return plan;
  };
  relay::RelayStates allOff{};
  relay::RelayStates allOn;
  allOn.fill(true);
  std::vector<std::string> best = fromBase(allOff, {std::string(relay::kAllOffCommand)});
  const std::vector<std::string> viaOn = fromBase(allOn, {std::string(relay::kAllOnCommand)});
  if (viaOn.size() < best.size()) best = viaOn;
  if (current) {
    const std::vector<std::string> direct = fromBase(*current, {});
    if (direct.size() <= best.size()) best = direct;
  }
  return best;
}

}  // namespace relayctl
