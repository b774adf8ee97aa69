#include "port_scan.h"

#include "board_protocol.h"
#include "link_error.h"
#include "port_names.h"
#include "serial_link.h"

#include <algorithm>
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

// A port that is there but cannot be used says why on stderr; ports that do
// not exist, or that the system cannot drive (a serial port with no
// hardware behind it), stay quiet, or every scan would list dozens.
void TellWhyIfWorthIt(int port) {
  const LinkError& error = LastLinkError();
  const bool denied = error.error == EACCES || error.error == EPERM;
  const bool busy = error.step == LinkStep::Exclusive || error.step == LinkStep::Lock ||
                    error.error == EBUSY;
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

bool ProbePort(int port, const PortMap& ports) {
  OpenPort(ProbeDeviceName(port).c_str(), ports);
  if (PortHandle == kInvalidHandle) {
    TellWhyIfWorthIt(port);
    return false;
  }
  ConfigurePort();
  if (!PortHeld()) return false;  // it could not be given time-outs
  SendCommand(kStateQuery);
  ReadReply();
  // Give the port its own time-outs back, as ClosePort does: a port left at
  // VMIN 0 / VTIME 0 makes another program's plain read return at once.
  ClosePort();
  return true;
}

void ScanPorts(PortListSink& list, StopRequested stopRequested) {
  const PortMap ports = PortMap::ReadCurrent();
  int entries = 0;
  for (int port = kFirstPortNumber; port <= kLastPortNumber; ++port) {
    if (stopRequested != nullptr && stopRequested()) break;
    if (ProbePort(port, ports)) list.AddItem(PortListEntry(port, ++entries));
  }
  list.SetItemIndex(0);
}

bool ProbePortBesideHeldOne(int port, const PortMap& ports) {
  const LinkState held = SaveLinkState();
  const bool opened = ProbePort(port, ports);
  RestoreLinkState(held);
  return opened;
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
