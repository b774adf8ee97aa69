// relayctl serve's API as a front-end of the hub: its web servers
// (web_server.h: --http, and the local socket) on their own threads, the commands its requests hand in
// taken into the hub on the hub's thread, and every board's view kept up to
// date for the API and the event streams.
#pragma once

#include "front_end.h"
#include "serve_options.h"
#include "web_hub.h"
#include "web_server.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace serve::web {

// The web server's settings from the command line: the password's and the
// certificate's files read. Nothing, with `error`, when one cannot be.
std::optional<WebServerSettings> WebSettings(const ServeOptions& options, std::string& error);

class WebFrontEnd : public FrontEnd {
 public:
  // One server for each of `servers`, on one set of views and one inbox.
  WebFrontEnd(std::vector<WebServerSettings> servers, int wakeFd);

  // The boards' views first, then the servers: they listen from here on.
  bool Start(Hub& hub, std::string& error) override;
  void Turn(Hub& hub) override;
  void Turned(Hub& hub) override;
  // At once: a board's schedule fired within this turn.
  void ViewChanged(const BoardWorker& board) override;
  // The web first: its requests are answered or time out before the boards
  // go.
  void Ending() override;

 private:
  void ShowViews(Hub& hub);
  WebHub webHub_;
  std::vector<std::unique_ptr<WebServer>> servers_;
};

}  // namespace serve::web
