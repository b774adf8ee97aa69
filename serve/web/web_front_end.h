// relayctl serve --http as a front-end of the hub: the web server
// (web_server.h) on its own threads, the commands its requests hand in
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

namespace serve::web {

// The web server's settings from the command line: the password's and the
// certificate's files read. Nothing, with `error`, when one cannot be.
std::optional<WebServerSettings> WebSettings(const ServeOptions& options, std::string& error);

class WebFrontEnd : public FrontEnd {
 public:
  WebFrontEnd(WebServerSettings settings, int wakeFd);

  // The boards' views first, then the server: it listens from here on.
  bool Start(Hub& hub, std::string& error) override;
  void Turn(Hub& hub) override;
  void Turned(Hub& hub) override;
  // The web first: its requests are answered or time out before the boards
  // go.
  void Ending() override;

 private:
  void ShowViews(Hub& hub);
  WebHub webHub_;
  WebServer server_;
};

}  // namespace serve::web
