/*
 * Lets several boards take turns on a link that keeps its state in globals. Each operation that
 * uses the link first builds an Active, which puts the board's saved state into the globals and
 * takes it back at the end. Until then state_ is out of date, so code under an Active asks
 * relay::PortHeld() and not Held(). An operation also looks for a port that has gone away and
 * closes it, keeping the reason in failure_.
 */
#include "bridged_board.h"

#include "port_names.h"

namespace relayctl {

// While one exists, the link's globals are this board's.
class BridgedBoard::Active {
 public:
  // Do not nest two for one board: the inner one would load the state_ from before the outer one
  // began.
  explicit Active(BridgedBoard& board) : board_(board), outside_(relay::SaveLinkState()) {
    relay::RestoreLinkState(board_.state_);
  }
  ~Active() {
    // Saved before the outside state is put back, or what the operation changed would be lost. As
    // a destructor it also covers the early returns.
    board_.state_ = relay::SaveLinkState();
    relay::RestoreLinkState(outside_);
  }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  BridgedBoard& board_;
  relay::LinkState outside_;
};

namespace {
bool IsPath(const std::string& port) { return !port.empty() && port.front() == '/'; }

// The mapping an open of `port` uses, and the name it opens under.
relay::PortMap MapFor(const std::string& port) {
  // A device path gets a mapping of its own with a single entry, port 1, which is why LinkName
  // opens it as "COM1". A COM name goes through the mapping as it is at this moment.
  return IsPath(port) ? relay::PortMap::Single(1, port) : relay::PortMap::ReadCurrent();
}
std::string LinkName(const std::string& port) { return IsPath(port) ? "COM1" : port; }
}  // namespace

// port_ is declared before portName_ and so is set first; portName_ must read port_, as the
// parameter has been moved from.
BridgedBoard::BridgedBoard(std::string port)
    : port_(std::move(port)), portName_(IsPath(port_) ? port_ : relay::UserPortName(port_)) {}

BridgedBoard::~BridgedBoard() { Close(); }

bool BridgedBoard::Open() {
  if (Held()) return true;
  Active active(*this);
  relay::OpenPort(LinkName(port_).c_str(), MapFor(port_));
  if (relay::PortHeld()) relay::ConfigurePort();
  // Asked again because the port may no longer be held after ConfigurePort.
  if (!relay::PortHeld()) {
    failure_ = relay::LastLinkError();
    return false;
  }
  failure_ = {};
  return true;
}

void BridgedBoard::Close() {
  if (!Held()) return;
  Active active(*this);
  relay::ReleaseHeldPort();
}

int BridgedBoard::EventDescriptor() {
  if (!Held()) return -1;
  return relay::Platform().EventDescriptor(state_.portHandle);
}

// Call it only under an Active, since it works on the link's globals. The error is copied to
// failure_ before the port is closed.
bool BridgedBoard::GoneAfter() {
  if (!relay::PortHeld() || !relay::HeldPortLost()) return false;
  relay::RecordLinkError(relay::LinkStep::Gone, 0, relay::HeldPortPath());
  failure_ = relay::LastLinkError();
  relay::ClosePort();
  return true;
}

bool BridgedBoard::CheckLost() {
  if (!Held()) return false;
  Active active(*this);
  // Checked on both sides of the drain: a port already gone is not read from, and one that the
  // read shows to be gone is still noticed.
  if (GoneAfter()) return true;
  relay::Platform().DrainInput(relay::PortHandle, 0, 0);
  return GoneAfter();
}

std::optional<relay::RelayStates> BridgedBoard::Query() {
  if (!Held()) return std::nullopt;
  Active active(*this);
  relay::DiscardInput();
  const bool sent = relay::SendCommand(relay::kStateQuery);
  if (sent) relay::ReadReply();
  // GoneAfter stands first so that it runs even when sending failed; after `!sent` it would be
  // skipped and a lost port would stay held. Sixteen states take two bytes, so a shorter reply is
  // no answer.
  if (GoneAfter() || !sent || relay::ReplyCount < 2) return std::nullopt;
  return relay::DecodeRelayStates();
}

bool BridgedBoard::Send(const std::string& command) {
  if (!Held()) return false;
  Active active(*this);
  const bool taken = relay::SendCommand(command);
  relay::ReadReply();
  // GoneAfter comes first here too, so that a command the port did not take still leads to the
  // check.
  return !GoneAfter() && taken;
}

std::string BridgedBoard::Described() const {
  return relay::DescribePort(portName_, Held() ? state_.heldPath : relay::ResolvedPath(MappedPath()));
}

std::string BridgedBoard::MappedPath() const {
  return MapFor(port_).DevicePath(LinkName(port_)).value_or("");
}

}  // namespace relayctl
