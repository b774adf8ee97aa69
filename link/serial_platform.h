// The serial platform layer: the handful of operating-system facilities the
// board link is built on, behind one small interface.
//
// How it works: the link (serial_link.h) never calls the operating system
// itself. It calls the platform that Platform() returns, which is the POSIX
// termios implementation (the Win32 one on Windows) unless a test has
// swapped in a scripted one. Every
// method is one facility: open a named port, read or set its time-outs, read
// or set its line settings, build line settings from a "9600,N,8,1" text, send
// one character, read with a total time-out, discard pending input, tell
// whether the port has gone away, close, and pause. None of them throws; each
// says whether it worked.
//
// The link is used from one thread (the panel's GUI thread); a platform need
// not be safe for concurrent use of one handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace relay {

class PortMap;

// A port handle. On POSIX it is the file descriptor; on Windows a number the
// Win32 platform gives each open port. 0 is never handed out by
// an open (the link uses 0 for "no open tried yet"); a failed open gives
// kInvalidHandle.
using Handle = int;
inline constexpr Handle kInvalidHandle = -1;

// A port's time-outs, in milliseconds. The five read/write fields mean what
// they mean for a Windows COM port; vmin and vtime are the port's termios
// VMIN and VTIME, which is where a POSIX port keeps time-outs of its own, so
// that saving and restoring this structure gives a port back what it had.
struct CommTimeouts {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;
  std::uint8_t vmin = 0;
  std::uint8_t vtime = 0;
  bool operator==(const CommTimeouts&) const = default;
};

// ReadIntervalTimeout with both read totals 0: return at once with what is
// there.
inline constexpr std::uint32_t kReturnImmediately = 0xFFFFFFFFu;

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : std::uint8_t { One, OneAndHalf, Two };

// A port's line settings (the device-control block).
struct Dcb {
  std::uint32_t DCBlength = 0;
  std::uint32_t BaudRate = 0;
  std::uint8_t ByteSize = 0;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
  // Binary mode: every byte passes unchanged in both directions. On POSIX this
  // is raw mode (no line editing, echo, signals, CR/NL mapping or output
  // processing).
  bool fBinary = false;
  bool fOutX = false;        // XON/XOFF on output
  bool fInX = false;         // XON/XOFF on input
  bool fOutxCtsFlow = false; // RTS/CTS hardware flow control
  bool operator==(const Dcb&) const = default;
};

inline constexpr std::uint32_t kDcbLength = 28;

// One read of several done together (SerialPlatform::ReadEach).
struct ReadRequest {
  Handle handle = kInvalidHandle;
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  std::uint32_t got = 0;  // out: the count, as Read gives it
  bool ok = false;        // out: what Read would have returned
};

class SerialPlatform {
 public:
  virtual ~SerialPlatform() = default;

  // Opens the named port, as `ports` maps it, for exclusive reading and
  // writing. Returns the handle, or kInvalidHandle when the name maps to no
  // port, the device is missing, not a terminal or one the link never opens
  // (forbidden_devices.h), or another program holds it; a port held by
  // another program is closed again untouched.
  virtual Handle Open(const char* deviceName, const PortMap& ports) = 0;
  // Reads the port's current time-outs. False leaves `out` untouched.
  virtual bool GetTimeouts(Handle h, CommTimeouts& out) = 0;
  // Sets the port's time-outs; later reads follow them. Until they have been
  // set once, reads on the handle fail at once.
  virtual bool SetTimeouts(Handle h, const CommTimeouts& timeouts) = 0;
  // Reads the port's line settings into `dcb`. False leaves `dcb` untouched.
  virtual bool GetState(Handle h, Dcb& dcb) = 0;
  // Parses a definition such as "9600,N,8,1" into `dcb` (speed, parity, data
  // bits, stop bits; binary mode on, flow control off). Touches no port; false
  // on a malformed definition, leaving `dcb` untouched.
  virtual bool BuildDcb(const char* definition, Dcb& dcb) = 0;
  // Applies `dcb` to the port and checks that it took.
  virtual bool SetState(Handle h, const Dcb& dcb) = 0;
  // Sends one character, waiting at most `waitMs` for room in a full output
  // queue. False when the port did not take it.
  virtual bool TransmitChar(Handle h, char c, std::uint32_t waitMs) = 0;
  // Reads up to `size` bytes into `buffer`, as the port's time-outs say.
  // `got` receives the count (0 on failure). A port that has gone away fails
  // at once.
  virtual bool Read(Handle h, std::uint8_t* buffer, std::uint32_t size,
                    std::uint32_t& got) = 0;
  // Does each read as Read would, on distinct handles. Here one after
  // another; a platform that can wait on many ports at once does them
  // together, every time-out counted from the call, so that the whole takes
  // as long as the longest read alone.
  virtual void ReadEach(std::span<ReadRequest> reads) {
    for (ReadRequest& r : reads) r.ok = Read(r.handle, r.buffer, r.size, r.got);
  }
  // Throws away whatever the port has received and not yet been read, then
  // goes on throwing away what arrives until the line has been quiet for
  // `quietMs`, counted from the last character this process sent to the same
  // device (through any handle) and from every byte received since; `capMs`
  // at most in all. False when the port has gone away.
  virtual bool DrainInput(Handle h, std::uint32_t quietMs, std::uint32_t capMs) = 0;
  // Whether the port has gone away (hung up, unplugged, failed). A handle
  // that is not open counts as gone.
  virtual bool Lost(Handle h) = 0;
  // A descriptor that becomes readable when bytes arrive on the port or it
  // goes away, for an event loop to watch; -1 when there is none. It stays
  // the platform's: never read, written or closed by the caller.
  virtual int EventDescriptor(Handle h) = 0;
  // Closes the port. The handle is not valid afterwards.
  virtual bool Close(Handle h) = 0;
  // Pauses the calling thread.
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The operating system's own: POSIX termios (posix_serial_platform.h), or on
// Windows the Win32 communications calls (win32_serial_platform.h).
SerialPlatform& SystemPlatform();
// The platform the link uses; the system's own unless SetPlatform swapped it.
SerialPlatform& Platform();
// Makes `platform` the one the link uses (nullptr: back to POSIX) and returns
// the previous one. The caller keeps ownership.
SerialPlatform* SetPlatform(SerialPlatform* platform);

}  // namespace relay
