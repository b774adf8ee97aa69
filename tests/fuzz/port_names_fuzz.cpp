// Port names, ports-directory entry names and the console list: any text.
#include "forbidden_devices.h"
#include "port_names.h"
#include "port_scan.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto number = relay::ParsePortNumber(text)) {
    if (*number < relay::kFirstPortNumber || *number > relay::kLastPortNumber) std::abort();
    // The scan's own name for that port names it again.
    if (relay::ParsePortNumber(relay::ProbeDeviceName(*number)) != number) std::abort();
  }
  if (const auto number = relay::PortNumberOfEntry(text)) {
    if (*number < relay::kFirstPortNumber || *number > relay::kLastPortNumber) std::abort();
    if (text != "com" + std::to_string(*number)) std::abort();  // exactly one spelling
  }
  for (const std::string& name : relay::ParseConsoleList(text)) {
    // A console name is looked up under /dev and /sys: never a path.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      std::abort();
    }
  }
  return 0;
}
