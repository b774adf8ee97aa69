// A process's peak resident memory as Linux counts it (VmHWM), for the
// benchmarks' figures.
#pragma once

#include <fstream>
#include <string>

namespace relaybench {

// In KiB; -1 when /proc/`process`/status has no such line. `process` is a
// process id, or "self".
inline long PeakKiB(const std::string& process) {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace relaybench
