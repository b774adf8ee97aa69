// The HTTP API and the page of relayctl serve --http: the replies of the
// routes of route_table.h (but the event stream, the history and the
// metrics, which are the server's), described in openapi.json. No route:
// 404; a route's path by another method: 405 with the methods it takes.
//
// A relay is 1-16 or a relay's configured name (any case). A command's answer is
// the board as the board verified it afterwards, with the relays as asked
// (200); 400 a malformed request, 404 no such board or relay, 409 refused by
// a rule, or switched otherwise since by a rule or a later request (the
// error names which); 503 the board is not there, did not answer, or did not
// carry the command out, or too many commands wait for it (with Retry-After);
// 504 not taken by the board within the time given
// (then never carried out), or taken but not verified within 10 s more.
// Errors are {"error": "..."}; a command's also say why in a word, for
// programs: {"error": "...", "cause": "refused"} (command.h's CauseWord;
// "busy" for a 504 not taken, "no-answer" for one not verified).
#pragma once

#include "web_hub.h"
#include "web_users.h"

#include <chrono>
#include <string>

namespace serve::web {

struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::string body;
  WebOrigin origin;  // who sent it
  Access access;     // what it may do
};

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  int retryAfterSeconds = 0;  // a Retry-After header when above 0
  std::string allow = "";     // an Allow header (a 405's) when not empty
};

// {"name":..,"port":..,"device":..,"device_id":..,"available":..,"relays":[{"relay":1,"name":"Pump","on":true,"pulse":false},..]}
std::string BoardViewJson(const BoardView& view);
// {"error": text}, with "cause" when one is given.
std::string ErrorJson(const std::string& text, const char* cause = nullptr);

HttpReply Route(const HttpRequest& request, WebHub& hub,
                std::chrono::milliseconds verifyWithin = std::chrono::seconds(2));

// The page and the API description, built into the program.
extern const char* const kWebPage;
extern const char* const kOpenApi;

}  // namespace serve::web
