// The commands every relayctl is tested with: held here (relayctl_test),
// through a relayctl serve (through_serve_test) and the Windows build under
// Wine (windows_wine_test, where `windows` says so). Each case: the board's
// states at the start, the words, what the board receives, and what relayctl
// prints, the same on every path.
#pragma once

#include <string>
#include <vector>

namespace relaytest {

struct RelayctlCase {
  std::string state;  // the board's states at the start
  std::vector<std::string> args;
  std::string held;    // every byte the board receives from relayctl holding the port
  std::string served;  // every byte from the serve after its first query
  // stdout, with PORT and DEVICE for the port's name and its device (as
  // JSON writes it).
  std::string out;
  bool windows = false;  // also run by the Windows build's test
};

inline const std::vector<RelayctlCase>& RelayctlCases() {
  static const std::vector<RelayctlCase> cases{
      {"8101", {"status"}, "ask//", "", "1000000100000001  on: 1 8 16\n", true},
      {"8101", {"on", "5", "3-4"}, "05+//03+//04+//ask//", "05+//03+//04+//ask//",
       "1011100100000001  on: 1 3 4 5 8 16\n", true},
      {"8101", {"off", "16"}, "16-//ask//", "16-//ask//", "1000000100000000  on: 1 8\n", true},
      {"8101", {"off", "all"}, "off//ask//", "off//ask//", "0000000000000000  on: none\n", true},
      {"0000", {"on", "all"}, "on//ask//", "on//ask//",
       "1111111111111111  on: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
      // set: the board's state first (the serve knows it), then the fewest
      // commands that flash nothing (all on would flash relay 1 here; from
      // 8000 it may start).
      {"8101", {"set", "1,16"}, "ask//08-//ask//", "08-//ask//", "1000000000000001  on: 1 16\n", true},
      {"0000", {"set", "7fff"},
       "ask//02+//03+//04+//05+//06+//07+//08+//09+//10+//11+//12+//13+//14+//15+//16+//ask//",
       "02+//03+//04+//05+//06+//07+//08+//09+//10+//11+//12+//13+//14+//15+//16+//ask//",
       "0111111111111111  on: 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
      {"8000", {"set", "7fff"}, "ask//on//01-//ask//", "on//01-//ask//",
       "0111111111111111  on: 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
      {"ffff", {"set", "none"}, "ask//off//ask//", "off//ask//", "0000000000000000  on: none\n"},
      {"8101", {"toggle", "1", "2"}, "ask//01-//02+//ask//", "01-//02+//ask//", "0100000100000001  on: 2 8 16\n"},
      {"8101", {"--quiet", "on", "2"}, "02+//ask//", "02+//ask//", ""},
      {"8101", {"pulse", "2", "200ms"}, "02+//02-//ask//", "02+//ask//02-//ask//", "1000000100000001  on: 1 8 16\n"},
      // A pulse of a relay that is on already ends off all the same.
      {"4000", {"pulse", "2", "200ms"}, "02+//02-//ask//", "02+//ask//02-//ask//", "0000000000000000  on: none\n"},
      {"0000", {"--json", "on", "16"}, "16+//ask//", "16+//ask//",
       "{\"port\":\"PORT\",\"device\":\"DEVICE\",\"relays\":[false,false,false,false,false,false,false,false,false,"
       "false,false,false,false,false,false,true]}\n"},
      {"8101", {"--json", "status"}, "ask//", "",
       "{\"port\":\"PORT\",\"device\":\"DEVICE\",\"relays\":[true,false,false,false,false,false,false,true,false,"
       "false,false,false,false,false,false,true]}\n",
       true},
  };
  return cases;
}

// A case's stdout for this port and device.
inline std::string RelayctlOut(const RelayctlCase& c, const std::string& port, const std::string& device) {
  std::string out = c.out;
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"PORT", port}, {"DEVICE", device}}) {
    if (const std::size_t at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), value);
  }
  return out;
}

// What a case is called in a failure.
inline std::string RelayctlCaseName(const RelayctlCase& c) {
  std::string name = c.state;
  for (const std::string& arg : c.args) name += " " + arg;
  return name;
}

}  // namespace relaytest
