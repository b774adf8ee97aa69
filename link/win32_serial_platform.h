// The serial platform layer on the Win32 communications calls, for COM ports
// on Windows.
//
// Open: the name is mapped by the PortMap given ("\\.\COMn"). First the
// port's lock is taken, a named mutex (Global\relaypanel.port.COMn) that our
// programs hold while they hold the port, as they hold a flock on POSIX; a
// port whose lock another process holds is not opened (LinkStep::Lock).
// Windows itself keeps COM ports exclusive, but not every system that runs
// Windows programs does (Wine does not). Then the port is opened with
// CreateFileA for reading and writing with share mode 0, which is exclusive
// use: a port another program has open fails with the system's reason
// (access denied, or a sharing violation), untouched. A device
// that opens but has no line settings (GetCommState fails) is no serial
// line: it is closed again untouched and fails as not a serial port.
//
// Time-outs map one to one onto COMMTIMEOUTS (vmin and vtime stay 0);
// reads follow them through ReadFile, and a handle whose time-outs were never
// set fails a read at once. Line settings: BuildDcb is BuildCommDCBA (binary
// mode on, flow control off); SetState changes speed, framing and flow
// control on the port's own DCB, DTR and RTS on, and reads it back to check.
// TransmitChar is TransmitCommChar, tried again until `waitMs` has passed
// while the port still holds the previous character. DrainInput is PurgeComm
// and then ClearCommError's count of waiting bytes, looked at every 2 ms.
// Lost is ClearCommError failing. There is no event descriptor.
#pragma once

#include "link_error.h"
#include "serial_platform.h"

#include <chrono>
#include <map>
#include <string>

namespace relay {

class Win32SerialPlatform : public SerialPlatform {
 public:
  Handle Open(const char* deviceName, const PortMap& ports) override;
  bool GetTimeouts(Handle h, CommTimeouts& out) override;
  bool SetTimeouts(Handle h, const CommTimeouts& timeouts) override;
  bool GetState(Handle h, Dcb& dcb) override;
  bool BuildDcb(const char* definition, Dcb& dcb) override;
  bool SetState(Handle h, const Dcb& dcb) override;
  bool TransmitChar(Handle h, char c, std::uint32_t waitMs) override;
  bool Read(Handle h, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& got) override;
  bool DrainInput(Handle h, std::uint32_t quietMs, std::uint32_t capMs) override;
  bool Lost(Handle h) override;
  int EventDescriptor(Handle h) override;
  bool Close(Handle h) override;
  void Sleep(std::uint32_t milliseconds) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Port {
    void* handle = nullptr;  // the Win32 HANDLE
    void* lock = nullptr;    // the port's mutex, held
    std::string path;
    bool timeoutsSet = false;
  };
  Port* Find(Handle h);
  // Records `step` with GetLastError() (Gone where the port no longer
  // answers ClearCommError) and returns false.
  bool Fail(Handle h, LinkStep step);

  std::map<Handle, Port> open_;
  Handle next_ = 1;
  // When this process last sent to each device, for DrainInput.
  std::map<std::string, Clock::time_point> lastSent_;
};

}  // namespace relay
