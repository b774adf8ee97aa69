/*
 * Works out the socket paths from XDG_RUNTIME_DIR, with the fixed system path as the fallback.
 */
#include "serve_socket_path.h"

#include <cstdlib>

namespace relay {
namespace {
constexpr const char* kSystemSocket = "/run/relaypanel/serve.sock";

std::string UserSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value gives "", which both callers take as no user socket.
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::string(runtime) + "/relaypanel/serve.sock";
}
}  // namespace

std::string DefaultServeSocket() {
  const std::string user = UserSocket();
  return user.empty() ? kSystemSocket : user;
}

std::vector<std::string> ServeSocketCandidates() {
  std::vector<std::string> paths;
  if (const std::string user = UserSocket(); !user.empty()) paths.push_back(user);
  paths.push_back(kSystemSocket);
  return paths;
}

}  // namespace relay
