#include "port_scan.h"

#include "board_protocol.h"
#include "link_error.h"
#include "port_names.h"
#include "program_name.h"
#include "serial_link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace relay {

char SelectedDeviceName[kSelectedDeviceNameSize] = "\\\\.\\COMxxx";

namespace {
// Three digit places, left-aligned, blank-padded.
std::string DigitPlaces(int portNumber) {
  std::string digits = std::to_string(portNumber);
  digits.resize(3, ' ');
  return digits;
}

constexpr bool IsWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

constexpr std::size_t kDigitPlace = 7;  // "\\.\COM" is seven characters

// The open failed because someone holds the port (TIOCEXCL, flock, EBUSY;
// on Windows a port open elsewhere is denied or a sharing violation).
bool HeldBySomeone(const LinkError& error) {
  if (error.step == LinkStep::Exclusive || error.step == LinkStep::Lock) return true;
  if (error.error == 0) return false;
  const SystemErrorKind kind = KindOfSystemError(error.error);
  return kind == SystemErrorKind::Busy || (kind == SystemErrorKind::Denied && IsWindows());
}

// A port that is there but cannot be used says why on stderr; ports that do
// not exist, or that the system cannot drive (a serial port with no
// hardware behind it), stay quiet, or every scan would list dozens.
void TellWhyIfWorthIt(int port, const LinkError& error) {
  const bool denied = error.error != 0 && KindOfSystemError(error.error) == SystemErrorKind::Denied;
  const bool busy = HeldBySomeone(error);
  const bool notAPort = error.step == LinkStep::NotASerialPort || error.step == LinkStep::Reserved;
  if (denied || busy || notAPort) {
    std::fprintf(stderr, "%s: %s\n", ProgramName(),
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
// A port of the current round, between its open and its close, on a link of
// its own.
struct HeldProbe {
  int port;
  std::unique_ptr<Link> link;
};

enum class ProbeOpen { Held, Failed, HeldInThisRound };

// Open and configure. Held: the port is held with time-outs set. A port that
// failed only because the round already holds its device under another name
// (two entries for one board) is left for a later round, where it opens as
// it would have one by one.
ProbeOpen OpenForProbe(Link& link, int port, const PortMap& ports,
                       const std::vector<HeldProbe>& round) {
  link.OpenPort(ProbeDeviceName(port).c_str(), ports);
  if (link.PortHandle == kInvalidHandle) {
    const LinkError& error = link.LastError();
    if (HeldBySomeone(error)) {
      const std::string path = ResolvedPath(error.path);
      if (std::any_of(round.begin(), round.end(), [&](const HeldProbe& held) {
            return held.link->HeldPortPath() == path;
          })) {
        return ProbeOpen::HeldInThisRound;
      }
    }
    TellWhyIfWorthIt(port, error);
    return ProbeOpen::Failed;
  }
  link.ConfigurePort();
  // Not held: it could not be given time-outs.
  return link.PortHeld() ? ProbeOpen::Held : ProbeOpen::Failed;
}

void QueryTogether(const std::vector<HeldProbe>& round, std::vector<ProbedPort>& found) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendBudgetMs);
  for (const HeldProbe& held : round) held.link->SendCommandBy(kStateQuery, deadline);
  const std::size_t first = found.size();
  for (const HeldProbe& held : round) found.push_back({.port = held.port});
  // Only now that `found` has stopped growing may the reads point into it.
  std::vector<ReadRequest> reads;
  reads.reserve(round.size());
  for (std::size_t i = 0; i < round.size(); ++i) {
    reads.push_back({round[i].link->PortHandle, found[first + i].reply.data(), kReplySize});
  }
  Platform().ReadEach(reads);
  for (std::size_t i = 0; i < reads.size(); ++i) found[first + i].replyCount = reads[i].got;
}
}  // namespace

std::vector<ProbedPort> ProbePorts(Link& link, std::span<const int> candidates,
                                   const PortMap& ports, StopRequested stopRequested) {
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
      auto probe = std::make_unique<Link>();
      const ProbeOpen opened = OpenForProbe(*probe, port, ports, round);
      link.PortHandle = probe->PortHandle;  // as the last open left it
      if (opened == ProbeOpen::HeldInThisRound) break;  // from this port on, next round
      ++next;
      if (opened == ProbeOpen::Held) round.push_back({port, std::move(probe)});
    }
    const std::size_t first = found.size();
    if (!stopped) QueryTogether(round, found);
    // Give each port its own time-outs back: a port left at VMIN 0 / VTIME 0
    // makes another program's plain read return at once.
    for (const HeldProbe& held : round) held.link->ClosePort();
    // As reads of their own into the link's reply buffer would have left it.
    for (std::size_t i = first; i < found.size(); ++i) {
      std::copy_n(found[i].reply.begin(), found[i].replyCount, link.ReplyBuffer.begin());
      link.ReplyCount = found[i].replyCount;
    }
  }
  return found;
}

std::vector<ProbedPort> ScanPorts(PortListSink& list, StopRequested stopRequested,
                                  std::span<const int> listedUnprobed) {
  const PortMap ports = PortMap::ReadCurrent();
  const auto unprobed = [&](int port) {
    return std::find(listedUnprobed.begin(), listedUnprobed.end(), port) != listedUnprobed.end();
  };
  std::vector<int> candidates;
  for (int port = kFirstPortNumber; port <= kLastPortNumber; ++port) {
    if (!unprobed(port)) candidates.push_back(port);
  }
  std::vector<ProbedPort> probed = ProbePorts(PanelLink(), candidates, ports, stopRequested);
  std::vector<int> listed;
  for (const ProbedPort& port : probed) listed.push_back(port.port);
  for (const int port : listedUnprobed) {
    if (port >= kFirstPortNumber && port <= kLastPortNumber) listed.push_back(port);
  }
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  int entries = 0;
  for (const int port : listed) list.AddItem(PortListEntry(port, ++entries));
  list.SetItemIndex(0);
  return probed;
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
