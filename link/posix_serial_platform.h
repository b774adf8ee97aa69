// The serial platform layer on POSIX termios, for real ports and
// pseudo-terminals.
//
// Open: the name is mapped by port_names.h; the target must be a character
// device that is a terminal, anything else fails like a missing device and is
// never written to. The port is opened O_RDWR | O_NOCTTY | O_NONBLOCK |
// O_CLOEXEC and taken for exclusive use with flock(LOCK_EX | LOCK_NB), which
// stops a second open of the same port by this or another program that uses
// flock, root included, and TIOCEXCL, which the kernel enforces for everyone
// but root. Close clears TIOCEXCL again (a pseudo-terminal that stays alive
// could not be reopened otherwise) and never drains output.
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
// fail at once (it never spins); TransmitChar waits up to kTransmitWaitMs for
// room in a full output queue and otherwise reports the character as not
// taken.
#pragma once

#include "serial_platform.h"

#include <map>

namespace relay {

class PosixSerialPlatform final : public SerialPlatform {
 public:
  static constexpr int kTransmitWaitMs = 200;

  Handle Open(const char* deviceName) override;
  bool GetTimeouts(Handle h, CommTimeouts& out) override;
  bool SetTimeouts(Handle h, const CommTimeouts& timeouts) override;
  bool GetState(Handle h, Dcb& dcb) override;
  bool BuildDcb(const char* definition, Dcb& dcb) override;
  bool SetState(Handle h, const Dcb& dcb) override;
  bool TransmitChar(Handle h, char c) override;
  bool Read(Handle h, std::uint8_t* buffer, std::uint32_t size,
            std::uint32_t& got) override;
  bool PurgeInput(Handle h) override;
  bool Close(Handle h) override;
  void Sleep(std::uint32_t milliseconds) override;

 private:
  // Open, once the name is mapped to a device path.
  Handle OpenPath(const char* path);

  // The read/write totals of each open handle; only handles opened here are
  // acted on, so a stale or foreign descriptor number is refused.
  std::map<Handle, CommTimeouts> open_;
};

}  // namespace relay
