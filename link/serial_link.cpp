#include "serial_link.h"

#include "port_names.h"

#include <algorithm>

namespace relay {

// The platform records a failure process-wide, as errno is; whatever it
// records while one of this link's operations runs is this link's.
class Link::ErrorWatch {
 public:
  explicit ErrorWatch(Link& link) : link_(link), before_(LinkErrorsRecorded()) {}
  ~ErrorWatch() {
    if (LinkErrorsRecorded() != before_) link_.error_ = LastLinkError();
  }
  ErrorWatch(const ErrorWatch&) = delete;
  ErrorWatch& operator=(const ErrorWatch&) = delete;

 private:
  Link& link_;
  std::uint64_t before_;
};

Link::~Link() { Release(); }

void Link::OpenPort(const char* deviceName, const PortMap& ports) {
  ClearLinkError();
  error_ = {};
  const ErrorWatch watch(*this);
  PortHandle = Platform().Open(deviceName, ports);
  held_ = PortHandle != kInvalidHandle;
  // Resolved now: once the board is gone, a link to it may be gone too.
  heldPath_ = held_ ? ResolvedPath(ports.DevicePath(deviceName ? deviceName : "").value_or(""))
                    : std::string();
}

void Link::ConfigurePort() {
  const ErrorWatch watch(*this);
  const std::uint64_t recordedBefore = LinkErrorsRecorded();
  // A port given up here always has a reason, even from a platform that
  // gave none.
  const auto keepReason = [&](LinkStep step) {
    if (LinkErrorsRecorded() == recordedBefore) RecordLinkError(step, 0, heldPath_);
  };
  SerialPlatform& platform = Platform();
  const bool saved = platform.GetTimeouts(PortHandle, SavedTimeouts);
  if (held_ && !saved) {
    keepReason(LinkStep::Settings);
    // Without the port's own time-outs there is nothing right to give back.
    platform.Close(PortHandle);
    held_ = false;
    heldPath_.clear();
    PortHandle = kInvalidHandle;
    return;
  }
  WorkingTimeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  WorkingTimeouts.ReadTotalTimeoutMultiplier = 0;
  WorkingTimeouts.WriteTotalTimeoutMultiplier = 0;
  WorkingTimeouts.WriteTotalTimeoutConstant = 0;
  if (!platform.SetTimeouts(PortHandle, WorkingTimeouts) && held_) {
    keepReason(LinkStep::Settings);
    // Reads on it would have no deadline.
    ClosePort();
    PortHandle = kInvalidHandle;
    return;
  }
  PortDcb.DCBlength = kDcbLength;
  // A port that does not run at 9600 8N1 would garble every command: it is
  // given up (its own time-outs given back) rather than used.
  const bool got = platform.GetState(PortHandle, PortDcb);
  const bool built = platform.BuildDcb(kLineDefinition, PortDcb);
  // Without a held port the step is issued all the same, and fails.
  const bool set = ((got && built) || !held_) && platform.SetState(PortHandle, PortDcb);
  if (!set && held_) {
    keepReason(LinkStep::LineSettings);
    ClosePort();
    PortHandle = kInvalidHandle;
  }
}

void Link::ClosePort() {
  const ErrorWatch watch(*this);
  SerialPlatform& platform = Platform();
  platform.SetTimeouts(PortHandle, SavedTimeouts);
  platform.Close(PortHandle);
  held_ = false;
  heldPath_.clear();
}

void Link::Release() {
  if (held_) ClosePort();
}

bool Link::HeldPortLost() { return !held_ || Platform().Lost(PortHandle); }

void Link::DiscardInput() {
  const ErrorWatch watch(*this);
  Platform().DrainInput(PortHandle, kLateAnswerMs, kDrainCapMs);
}

bool Link::SendCommand(std::string_view command) {
  return SendCommandBy(command,
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendBudgetMs));
}

bool Link::SendCommandBy(std::string_view command,
                         std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const ErrorWatch watch(*this);
  SerialPlatform& platform = Platform();
  for (const char c : command) {
    const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - Clock::now());
    const auto waitMs = static_cast<std::uint32_t>(std::max<std::int64_t>(0, left.count()));
    if (!platform.TransmitChar(PortHandle, c, waitMs)) return false;
  }
  return true;
}

bool Link::ReadReply() {
  const ErrorWatch watch(*this);
  return Platform().Read(PortHandle, ReplyBuffer.data(), kReplySize, ReplyCount);
}

RelayStates Link::DecodeRelayStates() const {
  return relay::DecodeRelayStates(ReplyBuffer[0], ReplyBuffer[1]);
}

void Link::RecordError(LinkStep step, int error) {
  // Recorded process-wide too, where the panel's code looks for it.
  RecordLinkError(step, error, heldPath_);
  error_ = LastLinkError();
}

void Link::Reset() {
  PortHandle = 0;
  SavedTimeouts = {};
  WorkingTimeouts = {};
  PortDcb = {};
  ReplyBuffer.fill(0);
  ReplyCount = 0;
  held_ = false;
  heldPath_.clear();
  error_ = {};
}

// --- The panel's link --------------------------------------------------------

Link& PanelLink() {
  // Never destroyed: the panel gives its port back itself (ReleaseHeldPort),
  // and a destructor at exit could outlive the platform.
  static Link& link = *new Link;
  return link;
}

Handle& PortHandle = PanelLink().PortHandle;
CommTimeouts& SavedTimeouts = PanelLink().SavedTimeouts;
CommTimeouts& WorkingTimeouts = PanelLink().WorkingTimeouts;
Dcb& PortDcb = PanelLink().PortDcb;
std::array<std::uint8_t, kReplySize>& ReplyBuffer = PanelLink().ReplyBuffer;
std::uint32_t& ReplyCount = PanelLink().ReplyCount;

void OpenPort(const char* deviceName) { PanelLink().OpenPort(deviceName, PortMap::ReadCurrent()); }
void OpenPort(const char* deviceName, const PortMap& ports) {
  PanelLink().OpenPort(deviceName, ports);
}
void ConfigurePort() { PanelLink().ConfigurePort(); }
void ClosePort() { PanelLink().ClosePort(); }
bool PortHeld() { return PanelLink().PortHeld(); }
const std::string& HeldPortPath() { return PanelLink().HeldPortPath(); }
void ReleaseHeldPort() { PanelLink().Release(); }
bool HeldPortLost() { return PanelLink().HeldPortLost(); }
void DiscardInput() { PanelLink().DiscardInput(); }
bool SendCommand(std::string_view command) { return PanelLink().SendCommand(command); }
void ReadReply() { PanelLink().ReadReply(); }
RelayStates DecodeRelayStates() { return PanelLink().DecodeRelayStates(); }
void ResetLinkState() { PanelLink().Reset(); }

}  // namespace relay
