#include "board_session.h"

#include "link_error.h"
#include "port_names.h"

namespace relay {

bool IsDevicePath(std::string_view port) { return !port.empty() && port.front() == '/'; }

namespace {
// A device path is opened as COM1 of a mapping of its own, under the same
// checks as any mapped port.
PortMap MapFor(const std::string& port) {
  return IsDevicePath(port) ? PortMap::Single(1, port) : PortMap::ReadCurrent();
}
std::string LinkName(const std::string& port) { return IsDevicePath(port) ? "COM1" : port; }
std::string ShownName(const std::string& port) {
  return IsDevicePath(port) ? port : UserPortName(port);
}
}  // namespace

BoardSession::BoardSession(std::string port)
    : port_(std::move(port)),
      portName_(ShownName(port_)),
      own_(std::make_unique<Link>()),
      link_(own_.get()) {}

BoardSession::BoardSession(std::string port, Link& link)
    : port_(std::move(port)), portName_(ShownName(port_)), link_(&link) {}

BoardSession::~BoardSession() {
  if (own_) Close();
}

void BoardSession::SetPort(std::string port) {
  port_ = std::move(port);
  portName_ = ShownName(port_);
}

bool BoardSession::Open() {
  lossUnseen_ = false;
  link_->OpenPort(LinkName(port_).c_str(), MapFor(port_));
  link_->ConfigurePort();
  return link_->PortHeld();
}

void BoardSession::Close() { link_->Release(); }

AskResult BoardSession::Ask(int asks) {
  AskResult result;
  for (int ask = 0; ask < asks; ++ask) {
    if (!Held()) return {AskOutcome::NotHeld, {}};
    // Only this query's own answer may be taken: drop whatever was waiting
    // or is still on its way.
    link_->DiscardInput();
    const bool sent = link_->SendCommand(kStateQuery);
    const bool read = link_->ReadReply();
    if (Lost()) {
      DropLost();
      return {AskOutcome::Gone, {}};
    }
    if (!sent) return {AskOutcome::NotSent, {}};
    if (!read) return {AskOutcome::ReadFailed, {}};
    if (link_->ReplyCount >= 2) return {AskOutcome::Answered, link_->DecodeRelayStates()};
    result.outcome = AskOutcome::NoAnswer;
  }
  return result;
}

bool BoardSession::Send(std::string_view command) {
  // Issued even when no port is held (the calls then fail), as a press on
  // the panel after a loss does.
  const bool taken = link_->SendCommand(command);
  link_->ReadReply();
  if (Lost()) DropLost();
  return taken;
}

SwitchResult BoardSession::Switch(std::span<const std::string> commands) {
  SwitchResult result;
  for (const std::string& command : commands) {
    if (!Send(command)) return result;
    ++result.sent;
  }
  result.complete = true;
  return result;
}

bool BoardSession::Lost() { return Held() && link_->HeldPortLost(); }

void BoardSession::DropLost() {
  link_->RecordError(LinkStep::Gone);
  link_->ClosePort();
  lossUnseen_ = true;
}

bool BoardSession::CheckLost() {
  if (!Held()) return false;
  if (!Lost()) {
    Platform().DrainInput(link_->PortHandle, 0, 0);
    if (!Lost()) return false;
  }
  DropLost();
  return true;
}

int BoardSession::EventDescriptor() {
  return Held() ? Platform().EventDescriptor(link_->PortHandle) : -1;
}

std::string BoardSession::MappedPath() const {
  return MapFor(port_).DevicePath(LinkName(port_)).value_or("");
}

std::string BoardSession::Described() const {
  return DescribePort(portName_, Held() ? Device() : ResolvedPath(MappedPath()));
}

std::string BoardSession::DescribeFailure() const {
  LinkError error = LastError();
  // The device as it was opened while held: a link to it may be gone with
  // the board.
  if (Held()) error.path = Device();
  return DescribeLinkError(portName_, error);
}

}  // namespace relay
