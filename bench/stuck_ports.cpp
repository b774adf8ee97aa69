// Ports whose output never drains, for the start-up benchmark: pseudo-
// terminals whose output queue is filled and never read, linked into a ports
// directory as com<FIRST> onwards. Prints "ready" once they are there and
// keeps them until its standard input ends.
//
// usage: stuck_ports PORTS-DIRECTORY FIRST COUNT
#include "pty_pair.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stuck_ports PORTS-DIRECTORY FIRST COUNT\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  const int first = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  std::vector<std::unique_ptr<relaytest::PtyPair>> stuck;
  for (int n = first; n < first + count; ++n) {
    auto& port = stuck.emplace_back(std::make_unique<relaytest::PtyPair>());
    port->FillOutputQueue();
    std::filesystem::create_symlink(port->SlavePath(), directory / ("com" + std::to_string(n)));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char scrap[64];
  while (::read(STDIN_FILENO, scrap, sizeof scrap) > 0) {
  }
  return 0;
}
