#include "win32_serial_platform.h"

#include "link_error.h"
#include "port_names.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

namespace relay {
namespace {

Parity ParityOf(BYTE parity) {
  switch (parity) {
    case ODDPARITY: return Parity::Odd;
    case EVENPARITY: return Parity::Even;
    case MARKPARITY: return Parity::Mark;
    case SPACEPARITY: return Parity::Space;
    default: return Parity::None;
  }
}

BYTE NativeParity(Parity parity) {
  switch (parity) {
    case Parity::Odd: return ODDPARITY;
    case Parity::Even: return EVENPARITY;
    case Parity::Mark: return MARKPARITY;
    case Parity::Space: return SPACEPARITY;
    case Parity::None: break;
  }
  return NOPARITY;
}

StopBits StopBitsOf(BYTE stopBits) {
  if (stopBits == ONE5STOPBITS) return StopBits::OneAndHalf;
  if (stopBits == TWOSTOPBITS) return StopBits::Two;
  return StopBits::One;
}

BYTE NativeStopBits(StopBits stopBits) {
  if (stopBits == StopBits::OneAndHalf) return ONE5STOPBITS;
  if (stopBits == StopBits::Two) return TWOSTOPBITS;
  return ONESTOPBIT;
}

// The line as our Dcb says it, from a native DCB.
Dcb FromNative(const DCB& native, std::uint32_t length) {
  Dcb dcb;
  dcb.DCBlength = length;
  dcb.BaudRate = native.BaudRate;
  dcb.ByteSize = native.ByteSize;
  dcb.parity = ParityOf(native.Parity);
  dcb.stopBits = StopBitsOf(native.StopBits);
  dcb.fBinary = native.fBinary != 0;
  dcb.fOutX = native.fOutX != 0;
  dcb.fInX = native.fInX != 0;
  dcb.fOutxCtsFlow = native.fOutxCtsFlow != 0;
  return dcb;
}

bool SameLine(const Dcb& a, const Dcb& b) {
  return a.BaudRate == b.BaudRate && a.ByteSize == b.ByteSize && a.parity == b.parity &&
         a.stopBits == b.stopBits && a.fOutX == b.fOutX && a.fInX == b.fInX &&
         a.fOutxCtsFlow == b.fOutxCtsFlow;
}

// One device under all its spellings ("\\.\com3", "\\.\COM3").
std::string DeviceKey(std::string path) {
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return path;
}

int LastError() { return static_cast<int>(::GetLastError()); }

}  // namespace

Win32SerialPlatform::Port* Win32SerialPlatform::Find(Handle h) {
  const auto it = open_.find(h);
  return it == open_.end() ? nullptr : &it->second;
}

bool Win32SerialPlatform::Fail(Handle h, LinkStep step) {
  const int error = LastError();
  const Port* port = Find(h);
  const std::string path = port != nullptr ? port->path : std::string();
  RecordLinkError(Lost(h) ? LinkStep::Gone : step, error, path);
  return false;
}

Handle Win32SerialPlatform::Open(const char* deviceName, const PortMap& ports) {
  const std::optional<std::string> path = ports.DevicePath(deviceName != nullptr ? deviceName : "");
  if (!path) {
    RecordLinkError(LinkStep::Map, 0, "");
    return kInvalidHandle;
  }
  // Our programs' own lock first, as flock is on POSIX: a port one of them
  // holds is not opened at all.
  const std::string lockName = "Global\\relaypanel.port." + DeviceKey(path->substr(path->find_last_of('\\') + 1));
  HANDLE lock = ::CreateMutexA(nullptr, FALSE, lockName.c_str());
  if (lock == nullptr) {
    RecordLinkError(LinkStep::Lock, LastError(), *path);
    return kInvalidHandle;
  }
  // A holder that ended without letting go leaves the lock abandoned: ours.
  const DWORD taken = ::WaitForSingleObject(lock, 0);
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
    ::CloseHandle(lock);
    RecordLinkError(LinkStep::Lock, ERROR_SHARING_VIOLATION, *path);
    return kInvalidHandle;
  }
  const auto giveUp = [&](LinkStep step, int error, HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    ::ReleaseMutex(lock);
    ::CloseHandle(lock);
    RecordLinkError(step, error, *path);
    return kInvalidHandle;
  };
  // Share mode 0: no other program gets the port while we hold it, and we do
  // not get one another program holds.
  HANDLE handle = ::CreateFileA(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return giveUp(LinkStep::Open, LastError(), handle);
  DCB probe{};
  probe.DCBlength = sizeof probe;
  if (::GetFileType(handle) != FILE_TYPE_CHAR || !::GetCommState(handle, &probe)) {
    return giveUp(LinkStep::NotASerialPort, LastError(), handle);
  }
  const Handle h = next_++;
  open_[h] = Port{handle, lock, *path, false};
  return h;
}

bool Win32SerialPlatform::GetTimeouts(Handle h, CommTimeouts& out) {
  const Port* port = Find(h);
  COMMTIMEOUTS native{};
  if (port == nullptr) return false;
  if (!::GetCommTimeouts(port->handle, &native)) return Fail(h, LinkStep::Settings);
  out = CommTimeouts{native.ReadIntervalTimeout, native.ReadTotalTimeoutMultiplier,
                     native.ReadTotalTimeoutConstant, native.WriteTotalTimeoutMultiplier,
                     native.WriteTotalTimeoutConstant, 0, 0};
  return true;
}

bool Win32SerialPlatform::SetTimeouts(Handle h, const CommTimeouts& timeouts) {
  Port* port = Find(h);
  if (port == nullptr) return false;
  COMMTIMEOUTS native{timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                      timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                      timeouts.WriteTotalTimeoutConstant};
  if (!::SetCommTimeouts(port->handle, &native)) return Fail(h, LinkStep::Settings);
  port->timeoutsSet = true;
  return true;
}

bool Win32SerialPlatform::GetState(Handle h, Dcb& dcb) {
  const Port* port = Find(h);
  DCB native{};
  native.DCBlength = sizeof native;
  if (port == nullptr) return false;
  if (!::GetCommState(port->handle, &native)) return Fail(h, LinkStep::LineSettings);
  dcb = FromNative(native, dcb.DCBlength);
  return true;
}

bool Win32SerialPlatform::BuildDcb(const char* definition, Dcb& dcb) {
  DCB native{};
  native.DCBlength = sizeof native;
  if (definition == nullptr || !::BuildCommDCBA(definition, &native)) return false;
  dcb.BaudRate = native.BaudRate;
  dcb.ByteSize = native.ByteSize;
  dcb.parity = ParityOf(native.Parity);
  dcb.stopBits = StopBitsOf(native.StopBits);
  dcb.fBinary = true;
  dcb.fOutX = false;
  dcb.fInX = false;
  dcb.fOutxCtsFlow = false;
  return true;
}

bool Win32SerialPlatform::SetState(Handle h, const Dcb& dcb) {
  const Port* port = Find(h);
  DCB native{};
  native.DCBlength = sizeof native;
  if (port == nullptr) return false;
  if (!::GetCommState(port->handle, &native)) return Fail(h, LinkStep::LineSettings);
  native.BaudRate = dcb.BaudRate;
  native.ByteSize = dcb.ByteSize;
  native.Parity = NativeParity(dcb.parity);
  native.StopBits = NativeStopBits(dcb.stopBits);
  native.fBinary = TRUE;  // Windows supports nothing else
  native.fParity = dcb.parity != Parity::None;
  native.fOutxCtsFlow = dcb.fOutxCtsFlow;
  native.fRtsControl = dcb.fOutxCtsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  native.fOutxDsrFlow = FALSE;
  native.fDtrControl = DTR_CONTROL_ENABLE;
  native.fDsrSensitivity = FALSE;
  native.fOutX = dcb.fOutX;
  native.fInX = dcb.fInX;
  native.fErrorChar = FALSE;
  native.fNull = FALSE;
  native.fAbortOnError = FALSE;
  if (!::SetCommState(port->handle, &native)) return Fail(h, LinkStep::LineSettings);
  DCB now{};
  now.DCBlength = sizeof now;
  if (!::GetCommState(port->handle, &now)) return Fail(h, LinkStep::LineSettings);
  if (!SameLine(dcb, FromNative(now, dcb.DCBlength))) {
    RecordLinkError(LinkStep::LineSettings, ERROR_INVALID_PARAMETER, port->path);
    return false;
  }
  return true;
}

bool Win32SerialPlatform::TransmitChar(Handle h, char c, std::uint32_t waitMs) {
  const Port* port = Find(h);
  if (port == nullptr) return false;
  // The port takes one character ahead of its queue at a time: while the
  // previous one is still on its way, try again until the wait is up.
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::TransmitCommChar(port->handle, c)) {
      lastSent_[DeviceKey(port->path)] = Clock::now();
      return true;
    }
    const int error = LastError();
    if (Lost(h)) {
      RecordLinkError(LinkStep::Gone, error, port->path);
      return false;
    }
    if (Clock::now() >= deadline) {
      RecordLinkError(LinkStep::Write, ERROR_TIMEOUT, port->path);
      return false;
    }
    ::Sleep(1);
  }
}

bool Win32SerialPlatform::Read(Handle h, std::uint8_t* buffer, std::uint32_t size,
                               std::uint32_t& got) {
  got = 0;
  const Port* port = Find(h);
  if (port == nullptr) return false;
  if (!port->timeoutsSet) {
    // No deadline of ours: the port's own might be "wait for ever".
    RecordLinkError(LinkStep::Read, ERROR_INVALID_FUNCTION, port->path);
    return false;
  }
  DWORD count = 0;
  if (!::ReadFile(port->handle, buffer, size, &count, nullptr)) return Fail(h, LinkStep::Read);
  got = count;
  return true;
}

bool Win32SerialPlatform::DrainInput(Handle h, std::uint32_t quietMs, std::uint32_t capMs) {
  const Port* port = Find(h);
  if (port == nullptr) return false;
  if (!::PurgeComm(port->handle, PURGE_RXCLEAR | PURGE_RXABORT)) return Fail(h, LinkStep::Read);
  const auto start = Clock::now();
  const auto cap = start + std::chrono::milliseconds(capMs);
  auto quietUntil = start;
  if (const auto sent = lastSent_.find(DeviceKey(port->path)); sent != lastSent_.end()) {
    quietUntil = std::max(quietUntil, sent->second + std::chrono::milliseconds(quietMs));
  }
  // Bytes still on their way arrive after the purge: throw them away until
  // the line has been quiet long enough.
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port->handle, &errors, &status)) {
      RecordLinkError(LinkStep::Gone, LastError(), port->path);
      return false;
    }
    if (status.cbInQue > 0) {
      std::uint8_t scrap[256];
      DWORD count = 0;
      const DWORD want = std::min<DWORD>(status.cbInQue, sizeof scrap);
      if (!::ReadFile(port->handle, scrap, want, &count, nullptr)) return Fail(h, LinkStep::Read);
      quietUntil = Clock::now() + std::chrono::milliseconds(quietMs);
      continue;
    }
    if (Clock::now() >= std::min(quietUntil, cap)) return true;
    ::Sleep(2);
  }
}

bool Win32SerialPlatform::Lost(Handle h) {
  const Port* port = Find(h);
  if (port == nullptr) return true;
  DWORD errors = 0;
  COMSTAT status{};
  return !::ClearCommError(port->handle, &errors, &status);
}

int Win32SerialPlatform::EventDescriptor(Handle) { return -1; }

bool Win32SerialPlatform::Close(Handle h) {
  const auto it = open_.find(h);
  if (it == open_.end()) return false;
  const bool closed = ::CloseHandle(it->second.handle) != 0;
  ::ReleaseMutex(it->second.lock);
  ::CloseHandle(it->second.lock);
  open_.erase(it);
  return closed;
}

void Win32SerialPlatform::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

SerialPlatform& SystemPlatform() {
  static Win32SerialPlatform platform;
  return platform;
}

}  // namespace relay
