// The tables of relayctl's and relayctl serve's options and of the web
// routes against what tells people of them: the manual page and the bash
// completion name exactly the options each table has, the API's document
// and the README exactly the routes; and the README's examples work.
#include "board_client.h"
#include "board_config.h"
#include "command_line.h"
#include "route_table.h"
#include "serve_option_table.h"
#include "several_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file of the source tree ($RELAYPANEL_SOURCE_DIR, which ctest gives).
std::string SourceFile(const std::string& path) {
  const char* tree = std::getenv("RELAYPANEL_SOURCE_DIR");
  std::ifstream in(std::string(tree != nullptr ? tree : ".") + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The long options named in `text` ("--port", from "\-\-port" in roff).
std::set<std::string> LongOptionsIn(const std::string& roff) {
  std::string text;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff.compare(i, 2, "\\-") == 0) ++i;  // roff's \- is a -
    text += roff[i];
  }
  const auto letter = [&](std::size_t at) { return at < text.size() && text[at] >= 'a' && text[at] <= 'z'; };
  std::set<std::string> names;
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (!letter(at + 2)) continue;
    std::size_t end = at + 2;
    while (letter(end) || (end < text.size() && text[end] == '-')) ++end;
    while (text[end - 1] == '-') --end;
    names.insert(text.substr(at, end - at));
    at = end - 2;
  }
  return names;
}

// The manual's items (.B, .BI, .BR lines) of the section `heading`, up to
// the next section.
std::set<std::string> ManualItems(const std::string& manual, const std::string& heading) {
  const std::size_t from = manual.find("\n.SH " + heading + "\n");
  if (from == std::string::npos) return {};
  const std::size_t to = manual.find("\n.SH ", from + 1);
  std::istringstream section(manual.substr(from, to - from));
  std::string items;
  for (std::string line; std::getline(section, line);) {
    if (line.starts_with(".B ") || line.starts_with(".BI ") || line.starts_with(".BR ")) items += line + "\n";
  }
  return LongOptionsIn(items);
}

// The words of the completion's line that starts with `start`.
std::set<std::string> CompletionWords(const std::string& completion, const std::string& start) {
  std::istringstream lines(completion);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(start);
    if (at != std::string::npos && line.find_first_not_of(' ') == at) return LongOptionsIn(line);
  }
  return {};
}

TEST(OptionTables, TheManualAndTheCompletionNameEveryOption) {
  std::set<std::string> relayctl;
  for (const std::string& name : relayctl::OptionNames()) relayctl.insert(name);
  std::set<std::string> serve;
  for (const serve::ServeOptionRow& row : serve::ServeOptionTable()) serve.insert(row.name);
  ASSERT_TRUE(relayctl.count("--port") && serve.count("--mqtt")) << "the tables as read here";

  const std::string manual = SourceFile("data/relayctl.1");
  EXPECT_EQ(ManualItems(manual, "OPTIONS"), relayctl) << "relayctl(1), OPTIONS";
  EXPECT_EQ(ManualItems(manual, "SERVE OPTIONS"), serve) << "relayctl(1), SERVE OPTIONS";

  const std::string completion = SourceFile("data/relayctl.bash-completion");
  EXPECT_EQ(CompletionWords(completion, "local options=\""), relayctl) << "the completion's relayctl options";
  EXPECT_EQ(CompletionWords(completion, "options=\"--mqtt"), serve) << "the completion's serve options";
}

// Serve's help names every option of its table, each with its value.
TEST(OptionTables, ServeHelpFromItsTable) {
  const std::string help = serve::ServeOptionsHelp();
  for (const serve::ServeOptionRow& row : serve::ServeOptionTable()) {
    const std::string left = std::string("  ") + row.name + (row.value != nullptr ? std::string(" ") + row.value : "");
    EXPECT_NE(help.find("\n" + left), std::string::npos) << row.name << "\n" << help;
  }
  EXPECT_NE(help.find("\n  --discovery homeassistant\n                        publish a retained"), std::string::npos)
      << "a long one on a line of its own:\n" << help;
}

// The routes against the API's document, both ways: every route is an
// operation of openapi.json and every operation a route; and each operation
// documents the answers any request may get (a login refused, a Host not
// this server's, too many failed logins; for a change, a body too large or
// not JSON).
TEST(RouteTable, EveryRouteIsDocumentedAndEveryOperationServed) {
  std::set<std::string> routes;
  for (const serve::web::RouteRow& row : serve::web::RouteTable()) routes.insert(std::string(row.method) + " " + row.pattern);
  ASSERT_TRUE(routes.count("GET /api/boards") && routes.count("POST /api/boards/{board}/relays/{relay}"))
      << "the table as read here";

  const nlohmann::json document = nlohmann::json::parse(SourceFile("serve/web/openapi.json"));
  std::set<std::string> operations;
  std::set<std::string> operationIds;
  for (const auto& [path, item] : document.at("paths").items()) {
    for (const auto& [method, operation] : item.items()) {
      if (method == "parameters") continue;
      std::string verb = method;
      std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      const std::string name = verb + " " + path;
      operations.insert(name);
      EXPECT_TRUE(operation.contains("operationId") &&
                  operationIds.insert(operation.at("operationId").get<std::string>()).second)
          << name << ": an operationId of its own";
      std::vector<std::string> always{"401", "421", "429"};
      if (verb == "POST") always.insert(always.end(), {"413", "415"});
      for (const std::string& status : always) {
        EXPECT_TRUE(operation.at("responses").contains(status)) << name << " documents no " << status;
      }
    }
  }
  EXPECT_EQ(operations, routes) << "openapi.json's operations, and the routes served";
}

// The README names every route as people write it (`POST
// /api/boards/NAME/relays/N`), and every route it names is served.
TEST(RouteTable, TheReadmeNamesEveryRouteAndNoOther) {
  std::string readme;
  bool space = false;
  for (const char c : SourceFile("README.md")) {  // a name may be broken over two lines
    const bool blank = c == ' ' || c == '\n';
    if (!(blank && space)) readme += blank ? ' ' : c;
    space = blank;
  }
  ASSERT_NE(readme.find("relayctl serve"), std::string::npos) << "the README as read here";
  const std::pair<std::string, std::string> words[] = {
      {"{board}", "NAME"}, {"{relay}", "N"}, {"{scene}", "S"}, {"{group}", "G"}};
  for (const serve::web::RouteRow& row : serve::web::RouteTable()) {
    std::string route = std::string("`") + row.method + " " + row.pattern;
    for (const auto& [pattern, word] : words) {
      for (std::size_t at = 0; (at = route.find(pattern, at)) != std::string::npos;) route.replace(at, pattern.size(), word);
    }
    EXPECT_TRUE(readme.find(route + "`") != std::string::npos || readme.find(route + "?") != std::string::npos)
        << route.substr(1) << " is not in the README";
  }
  // Each `GET /...` or `POST /...` the README names (examples too:
  // `POST /api/boards/bench/scenes/evening`).
  for (const std::string method : {"`GET /", "`POST /"}) {
    for (std::size_t at = 0; (at = readme.find(method, at)) != std::string::npos; ++at) {
      const std::size_t end = readme.find_first_of("`? ", at + method.size());
      const std::string named = readme.substr(at + 1, end - at - 1);
      const std::size_t gap = named.find(' ');
      EXPECT_TRUE(serve::web::MatchRoute(named.substr(0, gap), named.substr(gap + 1)).row != nullptr)
          << named << ", named in the README, is no route";
    }
  }
}

// The README's examples work as written: its configuration (the two toml
// blocks, the second adding to the first's board) is read without a fault,
// and its several-relay body is taken for that board.
TEST(ReadmeExamples, TheConfigurationAndTheSeveralRelayBody) {
  const std::string readme = SourceFile("README.md");
  std::string toml;
  for (std::size_t at = 0; (at = readme.find("```toml\n", at)) != std::string::npos;) {
    at += 8;
    toml += readme.substr(at, readme.find("```", at) - at);
  }
  ASSERT_NE(toml.find("[board.bench]"), std::string::npos) << "the README as read here";
  const std::string file = std::filesystem::temp_directory_path() / ("readme-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(file) << toml;
  std::string error;
  const std::optional<relay::Configuration> config = relay::ReadConfiguration(file, error);
  std::filesystem::remove(file);
  ASSERT_TRUE(config) << error;
  const relay::BoardSettings* bench = config->Board("bench");
  ASSERT_NE(bench, nullptr);
  serve::RelayNames names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = bench->relays[i].name;
  const std::string body = "{\"on\": [3, \"Pump\"], \"off\": [5], \"toggle\": [2]}";
  ASSERT_NE(readme.find("`" + body + "`"), std::string::npos) << "the README's example";
  bool unknownRelay = false;
  const std::optional<serve::Command> several = serve::ParseSeveral(body, names, error, unknownRelay);
  ASSERT_TRUE(several) << error;
  std::string relays;
  for (const auto& [relay, action] : several->several) relays += " " + std::to_string(relay);
  EXPECT_EQ(relays, " 5 3 1 2");  // off, on, toggle
}

// Which route a request takes, and what a 405 allows.
TEST(RouteTable, MethodAndPathToTheirRoute) {
  using serve::web::Target;
  struct Case {
    std::string method;
    std::string path;
    std::optional<Target> target;  // nothing: no route
    std::vector<std::string> values;
    std::string allowed;
  };
  const Case cases[] = {
      {"GET", "/", Target::Page, {}, ""},
      {"HEAD", "/api/boards", Target::Boards, {}, ""},
      {"GET", "/api/boards/bench", Target::Board, {"bench"}, ""},
      {"POST", "/api/boards/bench/relays/Pump/pulse", Target::Pulse, {"bench", "Pump"}, ""},
      {"POST", "/api/boards/bench/relays", Target::Several, {"bench"}, ""},
      {"POST", "/api/boards/bench/scenes/Movie night", Target::Scene, {"bench", "Movie night"}, ""},
      {"GET", "/api/boards/bench/relays/3", std::nullopt, {}, "POST"},
      {"DELETE", "/api/boards", std::nullopt, {}, "GET, HEAD"},
      {"HEAD", "/api/boards/bench/all", std::nullopt, {}, "POST"},
      {"POST", "/api/boards//relays/3", std::nullopt, {}, ""},
      {"GET", "/api/", std::nullopt, {}, ""},
      {"GET", "/api/boards/bench/relays/3/pulse/x", std::nullopt, {}, ""},
      {"get", "/api/boards", std::nullopt, {}, "GET, HEAD"},
      {"GET", ".", std::nullopt, {}, ""},
      {"GET", "xapi", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    const serve::web::RouteMatch match = serve::web::MatchRoute(c.method, c.path);
    const std::string what = c.method + " " + c.path;
    ASSERT_EQ(match.row != nullptr, c.target.has_value()) << what;
    if (c.target) {
      EXPECT_EQ(match.row->target, *c.target) << what;
    }
    EXPECT_EQ(match.values, c.values) << what;
    EXPECT_EQ(match.allowed, c.allowed) << what;
  }
}

// The typed client's requests (relayctl's and the panel's only way to the
// API) are routes the server serves, with the bodies it reads.
TEST(RouteTable, TheClientsRequestsAreRoutes) {
  using serve::web::Target;
  struct Case {
    client::ApiRequest request;
    std::string method;
    std::string path;  // as sent
    std::string body;
    Target target;
  };
  relay::RelayStates states{};
  states[0] = states[15] = true;
  const Case cases[] = {
      {client::ApiStatus("bench"), "GET", "/api/boards/bench", "", Target::Board},
      {client::ApiSwitch("bench", client::Switching::On, {5}), "POST", "/api/boards/bench/relays/5",
       R"({"state":"on"})", Target::Relay},
      {client::ApiSwitch("bench", client::Switching::Toggle, {1, 2}), "POST", "/api/boards/bench/relays",
       R"({"toggle":[1,2]})", Target::Several},
      {client::ApiSwitchAll("bench", false), "POST", "/api/boards/bench/all", R"({"state":"off"})", Target::All},
      {client::ApiSet("bench", states), "POST", "/api/boards/bench/relays", R"({"state":"8001"})", Target::Several},
      {client::ApiScene("bench", "Movie night"), "POST", "/api/boards/bench/scenes/Movie%20night", "{}",
       Target::Scene},
      {client::ApiGroup("bench", "lights", true), "POST", "/api/boards/bench/groups/lights", R"({"state":"on"})",
       Target::Group},
      {client::ApiPulse("bench", 3, relay::Duration(1500)), "POST", "/api/boards/bench/relays/3/pulse",
       R"({"duration":"1500ms"})", Target::Pulse},
      {client::ApiPulse("bench", 3, std::nullopt), "POST", "/api/boards/bench/relays/3/pulse", "{}", Target::Pulse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.method + " " + c.request.path + " " + c.request.body, c.method + " " + c.path + " " + c.body);
    std::string decoded = c.request.path;
    for (std::size_t at = 0; (at = decoded.find("%20", at)) != std::string::npos;) decoded.replace(at, 3, " ");
    const serve::web::RouteMatch match = serve::web::MatchRoute(c.request.method, decoded);
    ASSERT_NE(match.row, nullptr) << c.path;
    EXPECT_EQ(match.row->target, c.target) << c.path;
  }
}

}  // namespace
