#include "posix_serial_platform.h"

#include "forbidden_devices.h"
#include "line_definition.h"
#include "link_error.h"
#include "port_names.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

struct BaudEntry {
  std::uint32_t rate;
  speed_t code;
};

constexpr BaudEntry kBaudTable[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool SpeedCode(std::uint32_t rate, speed_t& code) {
  for (const BaudEntry& e : kBaudTable) {
    if (e.rate == rate) {
      code = e.code;
      return true;
    }
  }
  return false;
}

std::uint32_t SpeedRate(speed_t code) {
  for (const BaudEntry& e : kBaudTable) {
    if (e.code == code) return e.rate;
  }
  return 0;
}

bool GetAttributes(Handle h, termios& tio) {
  return ::tcgetattr(h, &tio) == 0;
}

bool SetAttributes(Handle h, const termios& tio) {
  while (::tcsetattr(h, TCSANOW, &tio) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool IsRaw(const termios& tio) {
  return (tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0 &&
         (tio.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL)) == 0 &&
         (tio.c_oflag & OPOST) == 0;
}

void MakeRaw(termios& tio) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                         IGNCR | ICRNL | IUCLC | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
}

// The line settings that SetState must have made take, read from `tio`.
Dcb DcbFromTermios(const termios& tio) {
  Dcb dcb;
  dcb.BaudRate = SpeedRate(::cfgetospeed(&tio));
  switch (tio.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
  }
  if ((tio.c_cflag & PARENB) == 0) {
    dcb.parity = Parity::None;
  } else if ((tio.c_cflag & CMSPAR) != 0) {
    dcb.parity = (tio.c_cflag & PARODD) != 0 ? Parity::Mark : Parity::Space;
  } else {
    dcb.parity = (tio.c_cflag & PARODD) != 0 ? Parity::Odd : Parity::Even;
  }
  dcb.stopBits = (tio.c_cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
  dcb.fBinary = IsRaw(tio);
  dcb.fOutX = (tio.c_iflag & IXON) != 0;
  dcb.fInX = (tio.c_iflag & IXOFF) != 0;
  dcb.fOutxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
  return dcb;
}

bool ApplyDcb(const Dcb& dcb, termios& tio) {
  speed_t speed{};
  if (!SpeedCode(dcb.BaudRate, speed)) return false;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;

  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (dcb.ByteSize) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return false;
  }
  switch (dcb.parity) {
    case Parity::None: break;
    case Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: tio.c_cflag |= PARENB; break;
    case Parity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  // POSIX has no 1.5 stop bits; it is what two stop bits mean at 5 data bits.
  if (dcb.stopBits != StopBits::One) tio.c_cflag |= CSTOPB;
  if (dcb.fOutxCtsFlow) tio.c_cflag |= CRTSCTS;
  tio.c_cflag |= CLOCAL | CREAD;

  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (dcb.fOutX) tio.c_iflag |= IXON;
  if (dcb.fInX) tio.c_iflag |= IXOFF;
  if (dcb.fBinary) MakeRaw(tio);
  return true;
}

bool SameLine(const Dcb& wanted, const Dcb& got) {
  return wanted.BaudRate == got.BaudRate && wanted.ByteSize == got.ByteSize &&
         wanted.parity == got.parity &&
         (wanted.stopBits == StopBits::One) == (got.stopBits == StopBits::One) &&
         wanted.fOutX == got.fOutX && wanted.fInX == got.fInX &&
         wanted.fOutxCtsFlow == got.fOutxCtsFlow &&
         (!wanted.fBinary || got.fBinary);
}

// Waits for `events` on `fd` until `deadline` (none: forever). Returns the
// revents, 0 on time-out, -1 on a poll error.
int WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return 0;
      timeoutMs = static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return -1;
    // n == 0: poll rounds to whole milliseconds, so look at the clock again.
  }
}

}  // namespace

Handle PosixSerialPlatform::Open(const char* deviceName, const PortMap& ports) {
  const std::optional<std::string> path =
      deviceName != nullptr ? ports.DevicePath(deviceName) : std::nullopt;
  if (!path) {
    RecordLinkError(LinkStep::Map, 0, {});
    return kInvalidHandle;
  }
  return OpenPath(path->c_str());
}

Handle PosixSerialPlatform::OpenPath(const char* path) {
  const auto fail = [path](LinkStep step, int error) {
    RecordLinkError(step, error, path);
    return kInvalidHandle;
  };
  // Refuse anything that is not a character device, or is a console or a
  // terminal master, before opening it: the open alone is already more than
  // we may do to it.
  struct stat st {};
  if (::stat(path, &st) != 0) return fail(LinkStep::Stat, errno);
  if (!S_ISCHR(st.st_mode)) return fail(LinkStep::NotASerialPort, 0);
  if (IsForbiddenDevice(st.st_rdev)) return fail(LinkStep::Reserved, 0);

  UniqueFd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    RecordLinkError(LinkStep::Open, error, path);
    if (error == EBUSY) FindPortHolder(st.st_rdev);  // TIOCEXCL refused us
    return kInvalidHandle;
  }
  // The path may have changed between stat and open: check what was opened.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISCHR(opened.st_mode) ||
      opened.st_rdev != st.st_rdev || ::isatty(fd.get()) != 1) {
    return fail(LinkStep::NotASerialPort, 0);
  }
  // Someone else's port: leave it exactly as it is. Root's open gets past
  // their exclusive flag, so ask for it; a flock of theirs makes ours fail.
  int exclusive = 0;
  if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0) return fail(LinkStep::Exclusive, errno);
  if (exclusive != 0) {
    fd.reset();
    RecordLinkError(LinkStep::Exclusive, EBUSY, path);
    FindPortHolder(st.st_rdev);
    return kInvalidHandle;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    fd.reset();
    RecordLinkError(LinkStep::Lock, error, path);
    if (error == EWOULDBLOCK) FindPortHolder(st.st_rdev);
    return kInvalidHandle;
  }
  // Handles 0, 1 and 2 would be taken for "no open tried yet" or for the
  // standard streams; move the port above them (the lock goes along: it
  // belongs to the open file, not to the number).
  if (fd.get() <= 2) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.valid()) return fail(LinkStep::Open, errno);
    fd = std::move(moved);
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return fail(LinkStep::Exclusive, errno);

  // Every handle here has set the exclusive flag itself, so Close clears it.
  const Handle h = fd.release();
  open_[h] = OpenPort{opened.st_rdev, {}, false, path};
  return h;
}

// A step on an open port failed with errno: recorded, EIO as the port gone.
bool PosixSerialPlatform::Fail(Handle h, LinkStep step) {
  const int error = errno;
  const auto it = open_.find(h);
  RecordLinkError(error == EIO ? LinkStep::Gone : step, error,
                  it != open_.end() ? it->second.path : std::string());
  return false;
}

bool PosixSerialPlatform::GetTimeouts(Handle h, CommTimeouts& out) {
  const auto it = open_.find(h);
  termios tio{};
  if (it == open_.end()) return false;
  if (!GetAttributes(h, tio)) return Fail(h, LinkStep::Settings);
  out = it->second.timeouts;
  out.vmin = tio.c_cc[VMIN];
  out.vtime = tio.c_cc[VTIME];
  return true;
}

bool PosixSerialPlatform::SetTimeouts(Handle h, const CommTimeouts& timeouts) {
  const auto it = open_.find(h);
  termios tio{};
  if (it == open_.end()) return false;
  if (!GetAttributes(h, tio)) return Fail(h, LinkStep::Settings);
  tio.c_cc[VMIN] = timeouts.vmin;
  tio.c_cc[VTIME] = timeouts.vtime;
  if (!SetAttributes(h, tio)) {
    RecordLinkError(LinkStep::Settings, errno, it->second.path);
    return false;
  }
  it->second.timeouts = timeouts;
  it->second.timeoutsSet = true;
  return true;
}

bool PosixSerialPlatform::GetState(Handle h, Dcb& dcb) {
  termios tio{};
  if (!open_.contains(h)) return false;
  if (!GetAttributes(h, tio)) return Fail(h, LinkStep::LineSettings);
  const std::uint32_t length = dcb.DCBlength;
  dcb = DcbFromTermios(tio);
  dcb.DCBlength = length;
  return true;
}

bool PosixSerialPlatform::BuildDcb(const char* definition, Dcb& dcb) {
  return ParseLineDefinition(definition, dcb);
}

bool PosixSerialPlatform::SetState(Handle h, const Dcb& dcb) {
  const auto it = open_.find(h);
  termios tio{};
  if (it == open_.end()) return false;
  if (!GetAttributes(h, tio)) return Fail(h, LinkStep::LineSettings);
  const auto fail = [&](int error) {
    RecordLinkError(LinkStep::LineSettings, error, it->second.path);
    return false;
  };
  if (!ApplyDcb(dcb, tio)) return fail(EINVAL);
  if (!SetAttributes(h, tio)) return fail(errno);
  // tcsetattr succeeds when any part of the change took: read it back.
  termios now{};
  if (!GetAttributes(h, now)) return fail(errno);
  return SameLine(dcb, DcbFromTermios(now)) || fail(EINVAL);
}

bool PosixSerialPlatform::TransmitChar(Handle h, char c, std::uint32_t waitMs) {
  const auto it = open_.find(h);
  if (it == open_.end()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const ssize_t n = ::write(h, &c, 1);
    if (n == 1) {
      lastSent_[it->second.device] = Clock::now();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      RecordLinkError(errno == EIO ? LinkStep::Gone : LinkStep::Write, errno, it->second.path);
      return false;
    }
    // Output queue full: wait for room, but no longer than we were told.
    const int revents = WaitFor(h, POLLOUT, deadline);
    if (revents == 0) {
      RecordLinkError(LinkStep::Write, ETIMEDOUT, it->second.path);
      return false;
    }
    if (revents < 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      RecordLinkError(LinkStep::Gone, 0, it->second.path);
      return false;
    }
  }
}

bool PosixSerialPlatform::Read(Handle h, std::uint8_t* buffer, std::uint32_t size,
                               std::uint32_t& got) {
  ReadRequest one{h, buffer, size};
  ReadEach({&one, 1});
  got = one.got;
  return one.ok;
}

namespace {
// One read of ReadEach while it goes on.
struct ReadInProgress {
  ReadRequest* request;
  const std::string* path;
  std::optional<Clock::time_point> deadline;  // none: until full
  // With VMIN 0 and VTIME 0 a terminal's read returns 0 when nothing is
  // there, so 0 alone does not mean the other side is gone; 0 right after
  // poll said there was something to read does.
  bool pollSaidReadable = false;
  bool done = false;

  void Finish(bool ok) {
    request->ok = ok;
    done = true;
  }
  void Fail(LinkStep step, int error) {
    RecordLinkError(step, error, *path);
    Finish(request->got > 0);
  }

  // Takes what the port has now; finishes the read when it is full or the
  // port has failed.
  void TakeWhatIsThere() {
    ReadRequest& r = *request;
    while (r.got < r.size) {
      const ssize_t n = ::read(r.handle, r.buffer + r.got, r.size - r.got);
      if (n > 0) {
        r.got += static_cast<std::uint32_t>(n);
        pollSaidReadable = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {  // EIO and the like: gone
        return Fail(errno == EIO ? LinkStep::Gone : LinkStep::Read, errno);
      }
      if (pollSaidReadable) return Fail(LinkStep::Gone, 0);  // hung up
      return;  // nothing there yet
    }
    Finish(true);
  }
};
}  // namespace

void PosixSerialPlatform::ReadEach(std::span<ReadRequest> reads) {
  const Clock::time_point start = Clock::now();
  std::vector<ReadInProgress> reading;
  reading.reserve(reads.size());
  for (ReadRequest& r : reads) {
    r.got = 0;
    r.ok = false;
    const auto it = open_.find(r.handle);
    // Without time-outs of ours the read would have no deadline.
    if (it == open_.end() || !it->second.timeoutsSet || r.buffer == nullptr) continue;
    const CommTimeouts& t = it->second.timeouts;
    const std::uint64_t totalMs =
        std::uint64_t{t.ReadTotalTimeoutMultiplier} * r.size + t.ReadTotalTimeoutConstant;
    const bool immediate = t.ReadIntervalTimeout == kReturnImmediately && totalMs == 0;
    std::optional<Clock::time_point> deadline;
    if (immediate || totalMs != 0) deadline = start + std::chrono::milliseconds(totalMs);
    reading.push_back({&r, &it->second.path, deadline});
  }

  std::vector<pollfd> waits;
  std::vector<ReadInProgress*> waiting;
  for (;;) {
    waits.clear();
    waiting.clear();
    std::optional<Clock::time_point> wakeUp;
    const Clock::time_point now = Clock::now();
    for (ReadInProgress& read : reading) {
      if (!read.done) read.TakeWhatIsThere();
      if (read.done) continue;
      if (read.deadline && *read.deadline <= now) {
        read.Finish(true);  // time is up
        continue;
      }
      if (read.deadline) wakeUp = wakeUp ? std::min(*wakeUp, *read.deadline) : *read.deadline;
      waits.push_back({read.request->handle, POLLIN, 0});
      waiting.push_back(&read);
    }
    if (waits.empty()) return;
    int timeoutMs = -1;
    if (wakeUp) {
      // poll rounds to whole milliseconds; the clock is looked at again.
      timeoutMs = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wakeUp - now).count()));
    }
    const int n = ::poll(waits.data(), waits.size(), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      for (ReadInProgress* read : waiting) read->Fail(LinkStep::Read, error);
      return;
    }
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if ((waits[i].revents & POLLNVAL) != 0) {
        waiting[i]->Fail(LinkStep::Read, EBADF);
      } else if (waits[i].revents != 0) {
        // POLLIN, POLLHUP or POLLERR: the next read takes what is left, or fails.
        waiting[i]->pollSaidReadable = true;
      }
    }
  }
}

bool PosixSerialPlatform::DrainInput(Handle h, std::uint32_t quietMs, std::uint32_t capMs) {
  const auto it = open_.find(h);
  if (it == open_.end()) return false;
  if (::tcflush(h, TCIFLUSH) != 0 && errno != EINTR) return Fail(h, LinkStep::Read);
  const auto start = Clock::now();
  const auto cap = start + std::chrono::milliseconds(capMs);
  auto quietUntil = start;
  if (const auto sent = lastSent_.find(it->second.device); sent != lastSent_.end()) {
    quietUntil = std::max(quietUntil, sent->second + std::chrono::milliseconds(quietMs));
  }
  // Some USB converters ignore the flush, and bytes still on their way arrive
  // after it: read until the line has been quiet long enough.
  std::uint8_t scrap[256];
  for (;;) {
    const ssize_t n = ::read(h, scrap, sizeof scrap);
    if (n > 0) {
      quietUntil = Clock::now() + std::chrono::milliseconds(quietMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(h, LinkStep::Read);  // EIO: gone
    const auto gone = [&] {
      RecordLinkError(LinkStep::Gone, 0, it->second.path);
      return false;
    };
    if (n == 0 && Lost(h)) return gone();  // hung up
    const int revents = WaitFor(h, POLLIN, std::min(quietUntil, cap));
    if (revents == 0) return true;  // quiet long enough, or out of time
    if (revents < 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return gone();
  }
}

bool PosixSerialPlatform::Lost(Handle h) {
  if (!open_.contains(h)) return true;
  pollfd p{h, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

int PosixSerialPlatform::EventDescriptor(Handle h) { return open_.contains(h) ? h : -1; }

bool PosixSerialPlatform::Close(Handle h) {
  const auto it = open_.find(h);
  if (it == open_.end()) return false;
  open_.erase(it);
  ::ioctl(h, TIOCNXCL);
  // close() releases the flock; EINTR leaves the descriptor closed on Linux.
  return ::close(h) == 0 || errno == EINTR;
}

void PosixSerialPlatform::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SerialPlatform& SystemPlatform() {
  static PosixSerialPlatform platform;
  return platform;
}

}  // namespace relay
