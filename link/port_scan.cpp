#include "port_scan.h"

#include "board_protocol.h"
#include "link_error.h"
#include "port_names.h"
#include "serial_link.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>

namespace relay {

char SelectedDeviceName[kSelectedDeviceNameSize] = "\\\\.\\COMxxx";

namespace {
// Three digit places, left-aligned, blank-padded.
std::string DigitPlaces(int portNumber) {
  std::string digits = std::to_string(portNumber);
  digits.resize(3, ' ');
  return digits;
}

constexpr std::size_t kDigitPlace = 7;  // "\\.\COM" is seven characters

// The open failed because someone holds the port (TIOCEXCL, flock, EBUSY).
bool HeldBySomeone(const LinkError& error) {
  return error.step == LinkStep::Exclusive || error.step == LinkStep::Lock || error.error == EBUSY;
}

// A port that is there but cannot be used says why on stderr; ports that do
// not exist, or that the system cannot drive (a serial port with no
// hardware behind it), stay quiet, or every scan would list dozens.
void TellWhyIfWorthIt(int port) {
  const LinkError& error = LastLinkError();
  const bool denied = error.error == EACCES || error.error == EPERM;
  const bool busy = HeldBySomeone(error);
  const bool notAPort = error.step == LinkStep::NotASerialPort || error.step == LinkStep::Reserved;
  if (denied || busy || notAPort) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
                 DescribeLinkError("COM" + std::to_string(port), error).c_str());
  }
}
}  // namespace

std::string ProbeDeviceName(int portNumber) {
  return "\\\\.\\COM" + DigitPlaces(portNumber);
}

std::string PortListEntry(int portNumber, int entryNumber) {
  return "COM" + DigitPlaces(portNumber) + "->Relay Boad " + std::to_string(entryNumber);
}

namespace {
// A port of the current round, between its open and its close.
struct HeldProbe {
  int port;
  Handle handle;
  CommTimeouts savedTimeouts;
  std::string path;  // resolved
};

enum class ProbeOpen { Held, Failed, HeldInThisRound };

// Open and configure. Held: the port is held with time-outs set. A port that
// failed only because the round already holds its device under another name
// (two entries for one board) is left for a later round, where it opens as
// it would have one by one.
ProbeOpen OpenForProbe(int port, const PortMap& ports, const std::vector<HeldProbe>& round) {
  OpenPort(ProbeDeviceName(port).c_str(), ports);
  if (PortHandle == kInvalidHandle) {
    const LinkError& error = LastLinkError();
    if (HeldBySomeone(error)) {
      const std::string path = ResolvedPath(error.path);
      if (std::any_of(round.begin(), round.end(),
                      [&](const HeldProbe& held) { return held.path == path; })) {
        return ProbeOpen::HeldInThisRound;
      }
    }
    TellWhyIfWorthIt(port);
    return ProbeOpen::Failed;
  }
  ConfigurePort();
  // Not held: it could not be given time-outs.
  return PortHeld() ? ProbeOpen::Held : ProbeOpen::Failed;
}

void QueryTogether(const std::vector<HeldProbe>& round, std::vector<ProbedPort>& found) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendBudgetMs);
  for (const HeldProbe& held : round) {
    PortHandle = held.handle;
    SendCommandBy(kStateQuery, deadline);
  }
  const std::size_t first = found.size();
  for (const HeldProbe& held : round) found.push_back({.port = held.port});
  // Only now that `found` has stopped growing may the reads point into it.
  std::vector<ReadRequest> reads;
  reads.reserve(round.size());
  for (std::size_t i = 0; i < round.size(); ++i) {
    reads.push_back({round[i].handle, found[first + i].reply.data(), kReplySize});
  }
  Platform().ReadEach(reads);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ProbedPort& probed = found[first + i];
    probed.replyCount = reads[i].got;
    // As a read of its own into the reply buffer would have left it.
    std::copy_n(probed.reply.begin(), probed.replyCount, ReplyBuffer.begin());
    ReplyCount = probed.replyCount;
  }
}
}  // namespace

std::vector<ProbedPort> ProbePorts(std::span<const int> candidates, const PortMap& ports,
                                   StopRequested stopRequested) {
  std::vector<ProbedPort> found;
  std::size_t next = 0;
  bool stopped = false;
  while (next < candidates.size() && !stopped) {
    std::vector<HeldProbe> round;
    while (next < candidates.size() && round.size() < kPortsAtOnce) {
      if (stopRequested != nullptr && stopRequested()) {
        stopped = true;
        break;
      }
      const int port = candidates[next];
      const ProbeOpen opened = OpenForProbe(port, ports, round);
      if (opened == ProbeOpen::HeldInThisRound) break;  // from this port on, next round
      ++next;
      if (opened == ProbeOpen::Held) {
        round.push_back({port, PortHandle, SavedTimeouts, HeldPortPath()});
      }
    }
    const Handle lastOpened = PortHandle;
    if (!stopped) QueryTogether(round, found);
    // Give each port its own time-outs back, as ClosePort does: a port left
    // at VMIN 0 / VTIME 0 makes another program's plain read return at once.
    for (const HeldProbe& held : round) {
      PortHandle = held.handle;
      SavedTimeouts = held.savedTimeouts;
      ClosePort();
    }
    PortHandle = lastOpened;
  }
  return found;
}

std::vector<ProbedPort> ProbePortsBesideHeldOne(std::span<const int> candidates,
                                                const PortMap& ports) {
  const LinkState held = SaveLinkState();
  std::vector<ProbedPort> found = ProbePorts(candidates, ports);
  RestoreLinkState(held);
  return found;
}

void ScanPorts(PortListSink& list, StopRequested stopRequested) {
  const PortMap ports = PortMap::ReadCurrent();
  std::vector<int> candidates;
  for (int port = kFirstPortNumber; port <= kLastPortNumber; ++port) candidates.push_back(port);
  int entries = 0;
  for (const ProbedPort& probed : ProbePorts(candidates, ports, stopRequested)) {
    list.AddItem(PortListEntry(probed.port, ++entries));
  }
  list.SetItemIndex(0);
}

void ParsePortEntry(std::string_view entryText) {
  // The selector's text is read six characters at a time at most.
  const std::string_view t = entryText.substr(0, 6);
  if (t.size() < 6) return;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!std::any_of(t.begin() + 3, t.end(), isDigit)) return;

  char* const name = SelectedDeviceName;
  if (t[3] != ' ') {
    name[kDigitPlace] = t[3];
    name[kDigitPlace + 1] = '\0';
  }
  if (t[4] != ' ') {
    name[kDigitPlace] = t[3];
    name[kDigitPlace + 1] = t[4];
    name[kDigitPlace + 2] = '\0';
  }
  if (t[5] != ' ') {
    name[kDigitPlace] = t[3];
    name[kDigitPlace + 1] = t[4];
    name[kDigitPlace + 2] = t[5];
    name[kDigitPlace + 3] = '\0';
  }
}

}  // namespace relay
