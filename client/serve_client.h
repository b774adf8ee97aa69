// Requests to a running relayctl serve: over its local socket (a path) or
// to its --http (an http:// or https:// URL, with a login and CA
// certificates when it asks for them). One client per thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace client {

struct ServerAddress {
  std::string socket;  // a Unix socket's path, or
  std::string url;     // "https://pi.lan:8443" (without a path)
  std::string user;
  std::string password;  // "" for no login
  std::string cafile;    // "" for the system's CA certificates
  // The socket's path, or the URL: what messages name.
  const std::string& Shown() const { return socket.empty() ? url : socket; }
};

// A server address from what a user gave: a URL when it starts with
// http:// or https://, else a socket path.
ServerAddress AddressFrom(const std::string& given);

struct Response {
  long status = 0;  // 0: no answer (then `error`)
  std::string body;
  std::string error;  // why the server was not reached
  int osError = 0;    // errno of the connection, when that was the fault
  bool reached() const { return status != 0; }
};

class ServeClient {
 public:
  explicit ServeClient(ServerAddress address);
  ~ServeClient();
  ServeClient(const ServeClient&) = delete;
  ServeClient& operator=(const ServeClient&) = delete;

  const ServerAddress& Address() const { return address_; }
  // GET PATH ("/api/boards"); POST PATH with a JSON body. Each waits at most
  // `within` for the whole answer.
  Response Get(const std::string& path, std::chrono::milliseconds within);
  Response Post(const std::string& path, const std::string& json, std::chrono::milliseconds within);

  // GET /api/events: `onState` with each state event's data (a board's
  // JSON) as it comes, until it returns false (then true), `keepGoing`
  // (asked at least every 100 ms) returns false (then true), or the stream
  // ends or cannot be had (then false, `error` says why, with `osError`).
  bool Events(const std::function<bool(const std::string&)>& onState, const std::function<bool()>& keepGoing,
              Response& failure);

 private:
  void Prepare(void* handle, const std::string& path);
  ServerAddress address_;
  void* easy_ = nullptr;  // kept between requests: its connection is used again
};

// `text` as one segment of a path: "Movie night" is "Movie%20night".
std::string PathEscaped(const std::string& text);

// "permission denied: add yourself to the group dialout and log in again"
// for a socket closed to this user, else the client library's own words.
std::string ReachFailure(const ServerAddress& address, const Response& failure);

}  // namespace client
