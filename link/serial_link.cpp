#include "serial_link.h"

#include "link_error.h"
#include "port_names.h"


namespace relay {

Handle PortHandle = 0;
CommTimeouts SavedTimeouts{};
CommTimeouts WorkingTimeouts{};
Dcb PortDcb{};
std::array<std::uint8_t, kReplySize> ReplyBuffer{};
std::uint32_t ReplyCount = 0;

namespace {
bool g_portHeld = false;
std::string g_heldPath;
}  // namespace

void OpenPort(const char* deviceName) { OpenPort(deviceName, PortMap::ReadCurrent()); }

void OpenPort(const char* deviceName, const PortMap& ports) {
  ClearLinkError();
  PortHandle = Platform().Open(deviceName, ports);
  g_portHeld = PortHandle != kInvalidHandle;
  // Resolved now: once the board is gone, a link to it may be gone too.
  g_heldPath = g_portHeld ? ResolvedPath(ports.DevicePath(deviceName ? deviceName : "").value_or(""))
                          : std::string();
}

void ConfigurePort() {
  SerialPlatform& platform = Platform();
  const bool saved = platform.GetTimeouts(PortHandle, SavedTimeouts);
  if (g_portHeld && !saved) {
    // Without the port's own time-outs there is nothing right to give back.
    platform.Close(PortHandle);
    g_portHeld = false;
    PortHandle = kInvalidHandle;
    return;
  }
  WorkingTimeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  WorkingTimeouts.ReadTotalTimeoutMultiplier = 0;
  WorkingTimeouts.WriteTotalTimeoutMultiplier = 0;
  WorkingTimeouts.WriteTotalTimeoutConstant = 0;
  if (!platform.SetTimeouts(PortHandle, WorkingTimeouts) && g_portHeld) {
    // Reads on it would have no deadline.
    ClosePort();
    PortHandle = kInvalidHandle;
    return;
  }
  PortDcb.DCBlength = kDcbLength;
  platform.GetState(PortHandle, PortDcb);
  platform.BuildDcb(kLineDefinition, PortDcb);
  platform.SetState(PortHandle, PortDcb);
}

void ClosePort() {
  SerialPlatform& platform = Platform();
  platform.SetTimeouts(PortHandle, SavedTimeouts);
  platform.Close(PortHandle);
  g_portHeld = false;
}

bool PortHeld() { return g_portHeld; }

const std::string& HeldPortPath() { return g_heldPath; }

void ReleaseHeldPort() {
  if (g_portHeld) ClosePort();
}

bool HeldPortLost() { return !g_portHeld || Platform().Lost(PortHandle); }

void DiscardInput() { Platform().DrainInput(PortHandle, kLateAnswerMs, kDrainCapMs); }

LinkState SaveLinkState() {
  return {PortHandle, SavedTimeouts, WorkingTimeouts, PortDcb,
          ReplyBuffer, ReplyCount,    g_portHeld,      g_heldPath};
}

void RestoreLinkState(const LinkState& state) {
  PortHandle = state.portHandle;
  SavedTimeouts = state.savedTimeouts;
  WorkingTimeouts = state.workingTimeouts;
  PortDcb = state.portDcb;
  ReplyBuffer = state.replyBuffer;
  ReplyCount = state.replyCount;
  g_portHeld = state.held;
  g_heldPath = state.heldPath;
}

void ResetLinkState() {
  PortHandle = 0;
  SavedTimeouts = {};
  WorkingTimeouts = {};
  PortDcb = {};
  ReplyBuffer.fill(0);
  ReplyCount = 0;
  g_portHeld = false;
}

}  // namespace relay
