// The port selector's entry text turned back into a device name: any text.
#include "port_names.h"
#include "port_scan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::memcpy(relay::SelectedDeviceName, "\\\\.\\COMxxx", relay::kSelectedDeviceNameSize);
  relay::ParsePortEntry(text);
  // Always a terminated name of the form "\\.\COM" + up to three characters.
  const void* end = std::memchr(relay::SelectedDeviceName, '\0', relay::kSelectedDeviceNameSize);
  if (end == nullptr) std::abort();
  if (std::strncmp(relay::SelectedDeviceName, "\\\\.\\COM", 7) != 0) std::abort();
  // An entry the scan makes always comes back as its port.
  if (size >= 6) {
    const auto number = relay::ParsePortNumber("COM" + std::string(text.substr(3, 3)));
    if (number && text.substr(0, 3) == "COM" && text[3] != ' ' &&
        relay::ParsePortNumber(relay::SelectedDeviceName) != number) {
      std::abort();
    }
  }
  return 0;
}
