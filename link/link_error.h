// Why the link's last operation failed: the step that failed and the
// operating system's reason (errno), kept like errno until the next failure
// or ClearLinkError, and said in one plain sentence for the person at the
// panel.
//
// The platform records every failure of an open, a setting, a send or
// a read; the panel records that a board did not answer. Nothing here is
// thread-safe: the link runs on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

enum class LinkStep {
  None,            // nothing failed since the last clear
  Map,             // the name maps to no port (no entry, no table row)
  Stat,            // looking at the device before opening it
  NotASerialPort,  // not a character device that is a terminal
  Reserved,        // a console or terminal master: never opened
  Open,
  Exclusive,       // another program holds it with TIOCEXCL
  Lock,            // another program holds its flock (Windows: its lock mutex)
  Settings,        // the time-outs did not take
  LineSettings,    // the line settings (9600 8N1) did not take
  Write,
  Read,
  Gone,            // the port hung up: unplugged, or its other side closed
  NoAnswer,        // the port works, the board did not answer the query
};

struct LinkError {
  LinkStep step = LinkStep::None;
  int error = 0;          // errno (GetLastError() on Windows), 0 where the system gave none
  std::string path;       // the device as mapped, "" when the name maps to nothing
  pid_t holder = 0;       // a process seen holding the port, 0 when none was seen
  std::string holderName;
};

const LinkError& LastLinkError();
void RecordLinkError(LinkStep step, int error, const std::string& path);
// How many failures have been recorded so far: a link compares it before and
// after an operation to take that operation's failure as its own.
std::uint64_t LinkErrorsRecorded();
// Adds a holder to the last error: a process other than this one that has the
// device open, as far as /proc shows (a user sees their own processes). On
// Windows nothing is added: the system names no holder.
void FindPortHolder(dev_t device);
void ClearLinkError();

// What an operating system's error code (errno on POSIX, GetLastError() on
// Windows) means for a port.
enum class SystemErrorKind {
  Other,
  Missing,   // no such device or port
  Denied,    // permission (POSIX), or the port is open elsewhere (Windows)
  Busy,      // in use by another program
  TimedOut,  // a write found no room in time
};
SystemErrorKind KindOfSystemError(int error);
// The system's own words for the code.
std::string SystemErrorText(int error);

// "COM33 (/dev/ttyUSB0): permission denied: add yourself to the group dialout
// and log in again"; "COM5: no such port". `portName` is the name the user
// knows ("COM5"); the device is shown as the link resolves to, where it
// still does.
std::string DescribeLinkError(std::string_view portName, const LinkError& error);
// "COM33 (/dev/ttyUSB0)", or "COM5" without a path or where the path is the
// port's own name ("\\.\COM5" on Windows).
std::string DescribePort(std::string_view portName, const std::string& path);

// "COM12" for any name ParsePortNumber takes ("\\.\COM12  "); the name as it
// is otherwise.
std::string UserPortName(std::string_view deviceName);

}  // namespace relay
