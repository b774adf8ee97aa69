// The options' tables of relayctl and relayctl serve against what tells
// people of them: the manual page and the bash completion name exactly the
// options each table has.
#include "command_line.h"
#include "serve_option_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace
