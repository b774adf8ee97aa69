// relayctl serve --http: the API and the page (web_api.h) and the event
// stream GET /api/events (Server-Sent Events: an "event: state" with a
// board's whole view at the start and whenever it changes, and a comment
// line every 15 s so that proxies keep the connection open), on GNU
// libmicrohttpd from Debian: it parses HTTP, does TLS through GnuTLS and
// gives a thread to each connection, so a request may wait for its board
// and an event stream may wait for the next change without holding up
// anything else.
//
// Every request is checked before it is routed, and every refusal is one
// line on stderr with the client's address (what the client sent shown as
// log_text.h makes it safe):
//   421  a Host that is not a name of this server (host_check.h): another
//        site's page after DNS rebinding
//   429  the address must wait before its next login (web_login.h), with
//        Retry-After
//   401  a login is set (--http-password-file, --http-users) and the
//        request's is wrong
//   429  also for a user name that failed too often, from any address
//   413  a body over 4 KiB
//   503  256 event streams are open already, or 32 of one login or
//        address (with Retry-After)
// (Over the local socket no Host is checked and no login asked.)
// and a connection whose first request takes over 10 s to arrive (a later
// one: 60 s from the answer before it) is cut off;
// one address may hold 16 connections, all together 1,024.
//   415  a POST whose Content-Type is not application/json
//   403  a POST whose Origin is not the server's own (another site's page
//        in a logged-in browser)
#pragma once

#include "host_check.h"
#include "http_address.h"
#include "log_text.h"
#include "slow_senders.h"
#include "stream_shares.h"
#include "web_login.h"
#include "web_hub.h"
#include "web_users.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <functional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace serve::web {

struct WebServerSettings {
  HttpAddress address;
  // A listening Unix socket (local_socket.h) to serve on instead of
  // `address`: no login and no Host check there (its file's permissions
  // are the access check, and no browser reaches it); each command carried
  // out is logged with the program that sent it.
  int localSocket = -1;
  std::vector<std::string> hostNames;  // served besides addresses and localhost
  std::string user;
  std::string password;  // "" for no login
  // Users and tokens by role (--http-users); nothing: the one password, or
  // no login, and then every request is an admin's.
  std::shared_ptr<WebUsers> users;
  std::string certPem;   // with keyPem: HTTPS
  std::string keyPem;
  // GET /metrics: the scrape (metrics_front_end.h); 404 without one.
  std::function<std::string()> metrics;
  // GET /api/history reads it (history_route.h); "" for none.
  std::string historyFile;
  // Waits up to the time given for the history's writer to have written
  // every record made so far (history_front_end.h); nothing: no history.
  // Before a read of the history, and before a change's answer, so that a
  // change answered is on record (should the service be killed next), as
  // long as the file keeps up.
  std::function<void(std::chrono::milliseconds)> historyWritten;
};

class WebServer {
 public:
  WebServer(WebServerSettings settings, WebHub& hub) : settings_(std::move(settings)), hub_(hub) {}
  ~WebServer() { Stop(); }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listening afterwards; false with `error` when it cannot listen.
  bool Start(std::string& error);
  // Ends every event stream and waits for the connection threads.
  void Stop();

  static constexpr std::size_t kMaxBody = 4096;
  // Connections: at most this many in all, and from one client (an IPv6
  // address by its /64); at most kMaxWaiting wait for a request, the one
  // that waited longest making room for a new one; event streams at most
  // kMaxStreams, and kStreamsPerHolder for one login or address (then 503,
  // stream_shares.h); a connection's first request must be all there
  // within kRequestWithin of its opening, a later one within
  // kKeptAliveWithin of the answer before it (slow_senders.h).
  static constexpr unsigned kMaxConnections = 1024;
  static constexpr unsigned kMaxPerAddress = 16;
  static constexpr int kMaxStreams = 256;
  static constexpr int kStreamsPerHolder = kMaxStreams / 8;
  static constexpr unsigned kMaxWaiting = kMaxConnections - kMaxStreams - 64;
  static constexpr std::chrono::seconds kRequestWithin{10};
  static constexpr std::chrono::seconds kKeptAliveWithin{60};

  // libmicrohttpd's calls, for each request: the body as it comes in, then
  // the answer.
  int Handle(MHD_Connection* connection, const char* url, const char* method, const char* upload,
             std::size_t* uploadSize, void** state);
  SlowSenderGuard& SlowSenders() { return slowSenders_; }
  struct Exchange;  // one request's body so far

 private:
  // `holders`: whose shares the stream takes (stream_shares.h).
  int StreamEvents(MHD_Connection* connection, const std::string& client, std::vector<std::string> holders);
  int Refuse(MHD_Connection* connection, const std::string& client, int status, const std::string& why,
             int retryAfterSeconds = 0);

  WebServerSettings settings_;
  WebHub& hub_;
  MHD_Daemon* daemon_ = nullptr;
  LoginGuard logins_;
  LineLimiter refusals_;
  StreamShares streams_{kMaxStreams, kStreamsPerHolder};
  SlowSenderGuard slowSenders_{
      {kRequestWithin, kKeptAliveWithin, settings_.localSocket >= 0 ? 0U : kMaxPerAddress, kMaxWaiting},
      [this](const std::string& client, const std::string& why) {
        if (const auto left = refusals_.Take(client, std::chrono::steady_clock::now())) {
          std::fprintf(stderr, "relayctl serve: http: %s\n", why.c_str());
        }
      }};
};

}  // namespace serve::web
