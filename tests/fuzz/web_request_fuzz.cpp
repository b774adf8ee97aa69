// What relayctl serve --http takes from the network once a request is past
// the server's checks: a method, a path and a body, routed. Whatever comes,
// the answer is one of the route's codes with a JSON body (the page's own
// routes aside), and a command reaches the board's queue only when it names
// a board and a relay that exist, with a well-formed body; nothing waits
// for the board here, so such a command is answered 504.
#include "web_api.h"

#include <nlohmann/json.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
serve::web::WebHub& Hub() {
  static const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  static serve::web::WebHub hub(wake);
  static const bool once = [] {
    serve::BoardView view;
    view.name = "bench";
    view.port = "COM1";
    view.available = true;
    view.names[4] = "Garage door";
    view.pulses[4] = true;
    hub.Update(view);
    return true;
  }();
  static_cast<void>(once);
  return hub;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Method, path and body, split at the first two NULs.
  const std::size_t first = std::min(text.find('\0'), text.size());
  const std::size_t second = first < text.size() ? std::min(text.find('\0', first + 1), text.size()) : text.size();
  serve::web::HttpRequest request;
  request.method = std::string(text.substr(0, first));
  request.path = first < text.size() ? std::string(text.substr(first + 1, second - first - 1)) : "/";
  request.body = second < text.size() ? std::string(text.substr(second + 1)) : "";

  serve::web::WebHub& hub = Hub();
  const serve::web::HttpReply reply = serve::web::Route(request, hub, std::chrono::milliseconds(0));
  const auto commands = hub.TakeCommands();
  switch (reply.status) {
    case 200: case 400: case 404: case 405: case 504: break;
    default: std::abort();
  }
  if (reply.status == 200 && request.method != "GET" && request.method != "HEAD") std::abort();
  const bool page = request.path == "/" && reply.status == 200;
  if (!page && nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) std::abort();
  // A command was handed in exactly when one is waited for.
  if ((reply.status == 504) != (commands.size() == 1) || commands.size() > 1) std::abort();
  for (const auto& command : commands) {
    if (command.board != "bench" || request.method != "POST" || !command.reply) std::abort();
    const serve::Command& set = command.command;
    if (!set.all && (set.relay < 1 || set.relay > 16)) std::abort();
    if (set.all && set.action != serve::Command::Action::On && set.action != serve::Command::Action::Off) {
      std::abort();
    }
    if (set.length && set.length->count() <= 0) std::abort();
  }
  return 0;
}
