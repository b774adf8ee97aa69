#include "log.h"

#include <cstdio>

namespace serve {

void Log(const std::string& board, const std::string& text) {
  std::fprintf(stderr, "relayctl serve: %s: %s\n", board.c_str(), text.c_str());
}

void LogServe(const std::string& text) { std::fprintf(stderr, "relayctl serve: %s\n", text.c_str()); }

}  // namespace serve
