// Says whether a port can be opened right now (exit 0) or not (exit 1), with
// the panel's own port naming and exclusive open.
//
// usage: port-probe COMn
#include "port_names.h"
#include "posix_serial_platform.h"

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: port-probe COMn\n");
    return 2;
  }
  relay::PosixSerialPlatform platform;
  const relay::Handle h = platform.Open(argv[1], relay::PortMap::ReadCurrent());
  if (h == relay::kInvalidHandle) return 1;
  platform.Close(h);
  return 0;
}
