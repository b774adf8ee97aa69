// Port discovery and the port list's entries, in both directions.
//
// ScanPorts reads the port mapping once and tries every port COM1 to COM998
// under it once, in order. Each port that opens is configured, sent the state
// query "ask//", read once, listed, given back its own time-outs and closed;
// ports that do not open leave no trace. Then the first entry is selected
// (from code: no change handler runs). A stop request ends the scan between
// two ports.
//
// A probe opens the ten-character name "\\.\COM" + digits, blank-padded to
// three digit places ("\\.\COM7  "). An entry is "COM" + the same three places
// + "->Relay Boad " + its entry number ("COM7  ->Relay Boad 1"), so positions
// 0-5 of an entry are positions 4-9 of its probe name. ParsePortEntry turns an
// entry's first six characters back into "\\.\COM" + the digits, with no
// blanks, in SelectedDeviceName.
#pragma once

#include <string>
#include <string_view>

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

// One port as the scan tries it: open, configure, query, read once, give
// back and close. True when it opened (and took time-outs).
bool ProbePort(int port, const PortMap& ports);
// The same while another port is held: the link state is saved around the
// probe and put back, so the held port stays exactly as it was.
bool ProbePortBesideHeldOne(int port, const PortMap& ports);

// Asked before each port; true ends the scan there.
using StopRequested = bool (*)();
void ScanPorts(PortListSink& list, StopRequested stopRequested = nullptr);

// Reads at most the first six characters of `entryText`. A text shorter than
// six characters, or without a digit at positions 3 to 5, leaves
// SelectedDeviceName as it was; otherwise each non-blank of positions 3, 4, 5
// is tested in turn and the last test that applies decides what follows
// "\\.\COM".
void ParsePortEntry(std::string_view entryText);

}  // namespace relay
