// A plain HTTP/1.1 client for tests, on 127.0.0.1 only: one request per
// connection, and an event-stream reader. Every wait is bounded.
#pragma once

#include "child_process.h"
#include "pty_pair.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relaytest {

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// `headers` as "Name: value" lines.
HttpResult Http(int port, const std::string& method, const std::string& path, const std::string& body = "",
                const std::vector<std::string>& headers = {});
// The same from the loopback address `from` ("127.0.0.2": to the server,
// another client than 127.0.0.1).
HttpResult HttpFrom(const std::string& from, int port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::vector<std::string>& headers = {});
// A connection to 127.0.0.1:`port` from `from` ("" for any), -1 when none.
int ConnectFrom(const std::string& from, int port);
// A POST of JSON, as the page sends it.
inline HttpResult PostJson(int port, const std::string& path, const std::string& body,
                           std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return Http(port, "POST", path, body, headers);
}

// GET /api/events, held open; the data of each event as it comes.
class EventStream {
 public:
  // From the loopback address `from` ("": any).
  explicit EventStream(int port, const std::vector<std::string>& headers = {}, const std::string& from = "");
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // The next event's data line, within `patience` (the body put together
  // from its chunks first: a line may be split between two).
  std::optional<std::string> Next(std::chrono::milliseconds patience);
  // Everything read so far, comments included.
  const std::string& Raw() const { return raw_; }

 private:
  // Moves what has come of the body, without its chunks' framing, to body_.
  void Decode();
  int fd_ = -1;
  std::string raw_;
  std::string body_;
  std::size_t decoded_ = 0;       // how far raw_ has been decoded (0: headers not yet complete)
  bool chunked_ = false;
  std::size_t chunkLeft_ = 0;     // bytes of the current chunk still to come
  std::size_t taken_ = 0;  // how far events have been handed out
};

// A port of 127.0.0.1 nobody listens on right now, and whether one listens.
int FreeLocalPort();
bool LocalPortAccepts(int port);

// `args` (a relayctl serve that listens on 127.0.0.1:`port`) started with
// the configuration of `ports` and no $RELAYPANEL_PORT, its stderr in
// `log`, and `environment` besides; handed back once the port accepts
// connections (20 s at most).
std::unique_ptr<ChildProcess> StartListening(const std::vector<std::string>& args, const TempPortsDir& ports,
                                             const std::string& log, int port,
                                             std::vector<std::pair<std::string, std::string>> environment = {});

}  // namespace relaytest
