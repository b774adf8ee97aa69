/*
 * Turns the command line's web options into a web server's settings, and runs the servers as a
 * front-end on the hub's thread. Commands and heartbeats that connection threads left in webHub_
 * are drawn out in Turn and passed to the hub. Views go the other way, from the boards into
 * webHub_: before the servers start, and again when Turned or ViewChanged is called.
 */
#include "web_front_end.h"

#include "files.h"
#include "hub.h"
#include "log.h"


namespace serve::web {

std::optional<WebServerSettings> WebSettings(const ServeOptions& options, std::string& error) {
  WebServerSettings settings;
  settings.address = *options.http;
  settings.user = options.httpUser;
  settings.hostNames = options.httpHosts;
  // Beyond loopback, this machine's own name (and its mDNS name) too.
  if (!options.http->loopback) {
    // Without a usable name nothing is added. A name with no dot is added twice, "pi" as "pi" and
    // "pi.local"; "pi.lan" is added once.
    if (const auto own = HostName(Hostname())) {
      settings.hostNames.push_back(*own);
      if (own->find('.') == std::string::npos) settings.hostNames.push_back(*own + ".local");
    }
  }
  if (!options.httpPasswordFile.empty()) {
    const auto password = FileText(options.httpPasswordFile, true);
    // An empty password counts as unreadable: with no users file, WebServer::Handle takes an empty
    // password to mean that no login is asked for.
    if (!password || password->empty()) {
      error = "cannot read a password from " + options.httpPasswordFile;
      return std::nullopt;
    }
    settings.password = *password;
    WarnIfOthersRead(options.httpPasswordFile);
    if (options.httpCert.empty() && !options.http->loopback) {
      LogServe(Level::Warning, "warning: the login goes over plain HTTP: anyone on the way can read the password "
                               "(serve HTTPS with --http-cert and --http-key)");
    }
  }
  if (!options.httpUsersFile.empty()) {
    const auto text = FileText(options.httpUsersFile, false);
    if (!text) {
      error = "cannot read the users file " + options.httpUsersFile;
      return std::nullopt;
    }
    std::vector<std::string> boards;
    for (const BoardOption& board : options.boards) boards.push_back(board.name);
    std::optional<std::vector<WebUser>> users = ParseWebUsers(*text, options.httpUsersFile, boards, error);
    if (!users) return std::nullopt;
    settings.users = std::make_shared<WebUsers>(std::move(*users));
    WarnIfOthersRead(options.httpUsersFile);
  }
  if (!options.httpCert.empty()) {
    const auto cert = FileText(options.httpCert, false);
    const auto key = FileText(options.httpKey, false);
    if (!cert || !key) {
      // If the certificate could be read, the key is the one at fault; when neither could, the
      // certificate is named.
      error = "cannot read " + (cert ? options.httpKey : options.httpCert);
      return std::nullopt;
    }
    settings.certPem = *cert;
    settings.keyPem = *key;
  }
  return settings;
}

WebFrontEnd::WebFrontEnd(std::vector<WebServerSettings> servers, int wakeFd) : webHub_(wakeFd) {
  for (WebServerSettings& settings : servers) servers_.push_back(std::make_unique<WebServer>(std::move(settings), webHub_));
}

bool WebFrontEnd::Start(Hub& hub, std::string& error) {
  ShowViews(hub);
  for (const auto& server : servers_) {
    if (!server->Start(error)) return false;
  }
  return true;
}

void WebFrontEnd::Turn(Hub& hub) {
  for (Request& request : webHub_.TakeCommands()) hub.Submit(std::move(request));
  for (const std::string& name : webHub_.TakeHeartbeats()) {
    hub.Heartbeat(name);
  }
}

void WebFrontEnd::Turned(Hub& hub) { ShowViews(hub); }

void WebFrontEnd::ViewChanged(const BoardWorker& board) { webHub_.Update(board.View()); }

void WebFrontEnd::ShowViews(Hub& hub) {
  for (const auto& board : hub.Boards()) webHub_.Update(board->View());
}

void WebFrontEnd::Ending() {
  // The first running server to stop closes the shared webHub_, which ends the event streams of
  // the other servers too.
  for (const auto& server : servers_) server->Stop();
}

}  // namespace serve::web
