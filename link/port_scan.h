// Port discovery and the port list's entries, in both directions.
//
// ScanPorts reads the port mapping once and probes every port COM1 to COM998 (but those listed unprobed, below)
// under it (ProbePorts, with the panel's link): each port that opens is configured, sent the state
// query "ask//", read once, listed, given back its own time-outs and closed;
// ports that do not open leave no trace. The entries come in COM order. Then
// the first entry is selected (from code: no change handler runs). A stop
// request ends the scan between two ports.
//
// A probe opens the ten-character name "\\.\COM" + digits, blank-padded to
// three digit places ("\\.\COM7  "). An entry is "COM" + the same three places
// + "->Relay Boad " + its entry number ("COM7  ->Relay Boad 1"), so positions
// 0-5 of an entry are positions 4-9 of its probe name. ParsePortEntry turns an
// entry's first six characters back into "\\.\COM" + the digits, with no
// blanks, in SelectedDeviceName.
#pragma once

#include "serial_link.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The port selector, as the scan sees it.
class PortListSink {
 public:
  virtual ~PortListSink() = default;
  virtual void AddItem(const std::string& text) = 0;
  virtual void SetItemIndex(int index) = 0;
};

inline constexpr std::size_t kSelectedDeviceNameSize = 11;  // ten characters and NUL

// The device name the port selection opens: "\\.\COMxxx" until the first
// selection, then the last selected entry's "\\.\COM<n>".
extern char SelectedDeviceName[kSelectedDeviceNameSize];

std::string ProbeDeviceName(int portNumber);
std::string PortListEntry(int portNumber, int entryNumber);

class PortMap;

// Asked between ports; true ends the probing there.
using StopRequested = bool (*)();

// A port that opened in a probe, and what its one read returned.
struct ProbedPort {
  int port = 0;
  std::array<std::uint8_t, kReplySize> reply{};  // bytes past replyCount are 0
  std::uint32_t replyCount = 0;
};

// Probes `candidates`, in the order given, so that the whole costs about one
// read window however many ports answer. Each port sees the calls of one
// probe: open, configure, the state query, one read, its own time-outs back,
// close. But the steps go port by port across all of them at once: every
// candidate is opened and configured; then each port that opened and took
// time-outs is sent the query, all sends sharing one kSendBudgetMs budget (a
// port whose output does not drain costs it once, and those after it get
// what is left of it); then all are read together (SerialPlatform::ReadEach);
// then each is given back its time-outs and closed. At most kPortsAtOnce
// ports are held at a time; further candidates go in further rounds. Returns
// the ports that were read, in the order given. A stop request, asked before
// each open, ends the probing there: ports opened in that round are given
// back unasked and not returned. Every port is probed on a link of its own;
// `link` itself holds no port afterwards, and ends as probing the same ports
// one by one with it would leave it (ReplyBuffer and ReplyCount from the last
// read, overlaid in order; PortHandle as the last open left it). A link
// holding a port must not be passed: probe with a scratch link beside it.
inline constexpr std::size_t kPortsAtOnce = 64;
std::vector<ProbedPort> ProbePorts(Link& link, std::span<const int> candidates,
                                   const PortMap& ports, StopRequested stopRequested = nullptr);

// Returns what each listed port's probe read, in the list's order.
// `listedUnprobed`: ports another program of ours holds for this user (a
// local relayctl serve), listed in their place without a probe, which would
// only find them in use.
std::vector<ProbedPort> ScanPorts(PortListSink& list, StopRequested stopRequested = nullptr,
                                  std::span<const int> listedUnprobed = {});

// Reads at most the first six characters of `entryText`. A text shorter than
// six characters, or without a digit at positions 3 to 5, leaves
// SelectedDeviceName as it was; otherwise each non-blank of positions 3, 4, 5
// is tested in turn and the last test that applies decides what follows
// "\\.\COM".
void ParsePortEntry(std::string_view entryText);

}  // namespace relay
