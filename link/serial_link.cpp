#include "serial_link.h"

namespace relay {

Handle PortHandle = 0;
CommTimeouts SavedTimeouts{};
CommTimeouts WorkingTimeouts{};
Dcb PortDcb{};
std::array<std::uint8_t, kReplySize> ReplyBuffer{};
std::uint32_t ReplyCount = 0;

void OpenPort(const char* deviceName) {
  PortHandle = Platform().Open(deviceName);
}

void ConfigurePort() {
  SerialPlatform& platform = Platform();
  platform.GetTimeouts(PortHandle, SavedTimeouts);
  WorkingTimeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  WorkingTimeouts.ReadTotalTimeoutMultiplier = 0;
  WorkingTimeouts.WriteTotalTimeoutMultiplier = 0;
  WorkingTimeouts.WriteTotalTimeoutConstant = 0;
  platform.SetTimeouts(PortHandle, WorkingTimeouts);
  PortDcb.DCBlength = kDcbLength;
  platform.GetState(PortHandle, PortDcb);
  platform.BuildDcb(kLineDefinition, PortDcb);
  platform.SetState(PortHandle, PortDcb);
}

void ClosePort() {
  SerialPlatform& platform = Platform();
  platform.SetTimeouts(PortHandle, SavedTimeouts);
  platform.Close(PortHandle);
}

void DiscardInput() {
  Platform().PurgeInput(PortHandle);
}

void ResetLinkState() {
  PortHandle = 0;
  SavedTimeouts = {};
  WorkingTimeouts = {};
  PortDcb = {};
  ReplyBuffer.fill(0);
  ReplyCount = 0;
}

}  // namespace relay
