// Every route of relayctl serve --http, one row each: its method, its path
// as the API's document writes it ("{board}" for one segment of the path)
// and what answers it. The server and the API route by it, and a test holds
// it and openapi.json together both ways (tests/openapi_test).
#pragma once

#include <string>
#include <vector>

namespace serve::web {

// What answers a route: the API (web_api.cpp), or the server itself for
// what needs the connection or its own settings (the event stream, the
// history, the metrics).
enum class Target {
  Page, OpenApi, Server, Access, Boards, Board, Heartbeat, Scene, Group, Several, All, Relay, Pulse,
  Events, History, Metrics,
};

struct RouteRow {
  const char* method;   // "GET" or "POST"; a GET route answers HEAD too
  const char* pattern;  // "/api/boards/{board}/relays/{relay}"
  Target target;
};

const std::vector<RouteRow>& RouteTable();

struct RouteMatch {
  const RouteRow* row = nullptr;    // nothing: no route for this method and path
  std::vector<std::string> values;  // the segments in the pattern's {…}, in order
  // When the path is a route's but the method is none of its: the methods
  // it takes ("GET, HEAD"), for 405's Allow. Empty: no such path (404).
  std::string allowed;
};

// The route for `method` (HEAD as GET) and `path` (decoded, without the
// query; one that does not start with "/" is no route's). A {…} matches
// one non-empty segment.
RouteMatch MatchRoute(const std::string& method, const std::string& path);

}  // namespace serve::web
