/*
 * Finds the row for a request by comparing its path with each row's pattern, segment by segment,
 * in the table's order. The first row that fits in both path and method ends the search; one that
 * fits in path alone adds its method to the Allow text, which is what tells a 405 from a 404. The
 * table is built once and never changed, so a match's row pointer stays good.
 */
#include "route_table.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace serve::web {
namespace {

// The pieces after the leading slash, as views into `path`, which must outlive them. An empty
// piece counts: "/" gives one, and "/api/" gives "api" and "", so it does not match "/api".
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Whether `path` is `pattern`'s, with the {…} segments' values.
bool Matches(std::string_view pattern, std::string_view path, std::vector<std::string>& values) {
  if (!path.starts_with('/')) return false;
  const std::vector<std::string_view> want = Segments(pattern);
  const std::vector<std::string_view> got = Segments(path);
  if (want.size() != got.size()) return false;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{')) {
      if (got[i].empty()) return false;
      found.emplace_back(got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  // Set only on a whole match, so a failed one leaves the caller's values alone.
  values = std::move(found);
  return true;
}

}  // namespace

const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> table{
      {"GET", "/", Target::Page},
      {"GET", "/api", Target::Server},
      {"GET", "/api/openapi.json", Target::OpenApi},
      {"GET", "/api/access", Target::Access},
      {"GET", "/api/events", Target::Events},
      {"GET", "/api/history", Target::History},
      {"GET", "/metrics", Target::Metrics},
      {"GET", "/api/boards", Target::Boards},
      {"GET", "/api/boards/{board}", Target::Board},
      {"POST", "/api/boards/{board}/heartbeat", Target::Heartbeat},
      {"POST", "/api/boards/{board}/scenes/{scene}", Target::Scene},
      {"POST", "/api/boards/{board}/groups/{group}", Target::Group},
      {"POST", "/api/boards/{board}/relays", Target::Several},
      {"POST", "/api/boards/{board}/all", Target::All},
      {"POST", "/api/boards/{board}/relays/{relay}", Target::Relay},
      {"POST", "/api/boards/{board}/relays/{relay}/pulse", Target::Pulse},
  };
  return table;
}

RouteMatch MatchRoute(const std::string& method, const std::string& path) {
  const std::string asked = method == "HEAD" ? std::string("GET") : method;
  RouteMatch match;
  for (const RouteRow& row : RouteTable()) {
    std::vector<std::string> values;
    if (!Matches(row.pattern, path, values)) continue;
    if (asked == row.method) {
      match.row = &row;
      match.values = std::move(values);
      // An earlier row may have fitted the path with another method; a found route has nothing to
      // refuse.
      match.allowed.clear();
      return match;
    }
    if (!match.allowed.empty()) match.allowed += ", ";
    match.allowed += std::string_view(row.method) == "GET" ? "GET, HEAD" : row.method;
  }
  return match;
}

}  // namespace serve::web
