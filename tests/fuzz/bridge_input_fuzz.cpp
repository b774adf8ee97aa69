// What relayctl serve takes from outside: a message on one of its topics
// (topic and payload come from the network), and the broker address and the
// command line. A set message is taken only when it is exactly one of the
// board's set topics with ON, OFF or TOGGLE, or a pulse topic with a length
// or nothing; every refusal says why.
#include "mqtt_topics.h"
#include "broker_url.h"
#include "serve_options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {
std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Topic, then payload, split at the first NUL.
  const std::size_t split = std::min(text.find('\0'), text.size());
  const std::string_view topic = text.substr(0, split);
  const std::string_view payload = split < text.size() ? text.substr(split + 1) : std::string_view();
  const serve::mqtt::BoardTopics topics = serve::mqtt::TopicsFor("relaypanel", "bench");
  std::string error;
  if (const auto request = serve::mqtt::ParseSetMessage(topics, topic, payload, error)) {
    const std::string action = Upper(payload);
    if (request->action == serve::Command::Action::Pulse) {
      // A pulse: of one relay, on its pulse topic, with a length of its own
      // (a whole, positive one) or none (empty or PRESS).
      if (request->all || request->relay < 1 || request->relay > 16) std::abort();
      if (topic != topics.RelayPulse(request->relay)) std::abort();
      if (request->length ? request->length->count() <= 0 || payload.empty()
                          : !(payload.empty() || action == "PRESS")) {
        std::abort();
      }
    } else if (action != "ON" && action != "OFF" && action != "TOGGLE") {
      std::abort();
    } else if (request->all) {
      if (topic != "relaypanel/bench/all/set" || action == "TOGGLE") std::abort();
    } else if (request->relay < 1 || request->relay > 16 || topic != topics.RelaySet(request->relay)) {
      std::abort();
    }
  } else if (error.empty() || error.size() > 200) {
    std::abort();
  }

  error.clear();
  if (const auto url = serve::mqtt::ParseBrokerUrl(text, error)) {
    if (url->host.empty() || url->port < 1 || url->port > 65535) std::abort();
    if (url->host.find_first_of("@/ ") != std::string::npos) std::abort();
  } else if (error.empty()) {
    std::abort();
  }

  // The same bytes as a command line, one argument per line.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    arguments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  error.clear();
  if (const auto options = serve::ParseServeOptions(arguments, "COM1", error)) {
    if (!serve::mqtt::ValidTopicPrefix(options->prefix) || options->boards.empty()) std::abort();
    std::vector<std::string> names;
    for (const auto& board : options->boards) {
      if (!relay::ValidBoardName(board.name)) std::abort();
      names.push_back(board.name);
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
