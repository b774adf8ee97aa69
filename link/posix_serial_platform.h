// The serial platform layer on POSIX termios, for real ports and
// pseudo-terminals.
//
// Open: the name is mapped by the PortMap given; the target must be a
// character device that is a terminal and not one of the devices the link
// never opens (forbidden_devices.h), decided from stat before the open;
// anything else fails like a missing device and is never written to. The port
// is opened O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC. Right after the open,
// before any setting or write, a port that another holder has marked
// exclusive (TIOCGEXCL; root's open gets past that flag, so it is asked for)
// or locked with flock is closed again untouched. Otherwise it is taken with
// flock(LOCK_EX | LOCK_NB) and TIOCEXCL, which the kernel enforces for
// everyone but root. Close clears TIOCEXCL only if this open set it (a
// pseudo-terminal that stays alive could not be reopened otherwise) and
// never drains output.
//
// Time-outs: a port's own time-outs are its VMIN and VTIME, saved and written
// back through CommTimeouts::vmin/vtime. The read totals are kept here per
// handle and enforced by Read itself, with poll against a monotonic deadline:
// VTIME counts in 100 ms steps and cannot say 20 ms. The working time-outs set
// VMIN 0 and VTIME 0, which the descriptor's O_NONBLOCK makes moot for us and
// which is what other programs find if the port is left so.
//
// Line settings: SetState applies speed, framing and flow control and, for
// binary mode, raw mode with CLOCAL | CREAD, then reads the settings back and
// fails if they did not all take.
//
// Reads and writes retry EINTR. A port that hangs up or reports EIO makes Read
// fail at once (it never spins); so does a handle whose time-outs were never
// set, which would have no deadline. ReadEach waits on all its ports in one
// poll, each read against its own deadline counted from the call; Read is
// ReadEach of one. TransmitChar waits for room in a full
// output queue as long as it is told and otherwise reports the character as
// not taken. The event descriptor is the port's own.
#pragma once

#include "link_error.h"
#include "serial_platform.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace relay {

class PosixSerialPlatform final : public SerialPlatform {
 public:
  Handle Open(const char* deviceName, const PortMap& ports) override;
  bool GetTimeouts(Handle h, CommTimeouts& out) override;
  bool SetTimeouts(Handle h, const CommTimeouts& timeouts) override;
  bool GetState(Handle h, Dcb& dcb) override;
  bool BuildDcb(const char* definition, Dcb& dcb) override;
  bool SetState(Handle h, const Dcb& dcb) override;
  bool TransmitChar(Handle h, char c, std::uint32_t waitMs) override;
  bool Read(Handle h, std::uint8_t* buffer, std::uint32_t size,
            std::uint32_t& got) override;
  void ReadEach(std::span<ReadRequest> reads) override;
  bool DrainInput(Handle h, std::uint32_t quietMs, std::uint32_t capMs) override;
  bool Lost(Handle h) override;
  int EventDescriptor(Handle h) override;
  bool Close(Handle h) override;
  void Sleep(std::uint32_t milliseconds) override;

 private:
  // Open, once the name is mapped to a device path.
  Handle OpenPath(const char* path);
  // Records errno's failure of `step` on the open port `h` (EIO: the port is
  // gone); returns false.
  bool Fail(Handle h, LinkStep step);

  struct OpenPort {
    dev_t device = 0;            // which device it is, whatever its name
    CommTimeouts timeouts;       // the read/write totals in force
    bool timeoutsSet = false;    // SetTimeouts has worked at least once
    std::string path;            // as opened, for the failure reasons
  };
  // Every handle opened here; only these are acted on, so a stale or foreign
  // descriptor number is refused.
  std::map<Handle, OpenPort> open_;
  // When this process last sent a character to each device: an answer to it
  // may still be on its way (DrainInput).
  std::map<dev_t, std::chrono::steady_clock::time_point> lastSent_;
};

}  // namespace relay
