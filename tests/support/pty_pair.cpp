#include "pty_pair.h"

#include "port_names.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace relaytest {

PtyPair::PtyPair() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  slavePath_ = name;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  CloseBoard();
  if (slave_ >= 0) ::close(slave_);
}

void PtyPair::FillOutputQueue() const {
  // Raw first: a later change to raw mode (as the port's user makes) would
  // otherwise make room in the queue. The line's own VMIN and VTIME stay.
  termios tio{};
  if (::tcgetattr(slave_, &tio) == 0) {
    const cc_t vmin = tio.c_cc[VMIN];
    const cc_t vtime = tio.c_cc[VTIME];
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = vtime;
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  const int flags = ::fcntl(slave_, F_GETFL);
  ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
  // The terminal moves written bytes on to the master's side a little later,
  // which makes room again: fill until no room comes for a while.
  const char fill[256] = {};
  pollfd room{slave_, POLLOUT, 0};
  do {
    while (::write(slave_, fill, sizeof fill) > 0) {
    }
  } while (::poll(&room, 1, 50) > 0);
  ::fcntl(slave_, F_SETFL, flags);
}

void PtyPair::BoardSends(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      throw std::system_error(errno, std::generic_category(), "write to pty master");
    } else {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
}

std::vector<std::uint8_t> PtyPair::BoardReceives(std::size_t count,
                                                 std::chrono::milliseconds patience) {
  std::vector<std::uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (got.size() < count) {
    std::uint8_t buffer[256];
    const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) {
      got.insert(got.end(), buffer, buffer + n);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  return got;
}

bool PtyPair::WaitUntilQueued(std::size_t count, std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int queued = 0;
    if (::ioctl(slave_, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= count) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

void PtyPair::CloseBoard() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

TempPortsDir::TempPortsDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "relaypanel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  root_ = pattern;
  ports_ = root_ + "/relaypanel/ports";
  std::filesystem::create_directories(ports_);
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
    hadConfigHome_ = true;
    previousConfigHome_ = old;
  }
  ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  relay::RedecidePortMapping();
}

TempPortsDir::~TempPortsDir() {
  if (hadConfigHome_) {
    ::setenv("XDG_CONFIG_HOME", previousConfigHome_.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  relay::RedecidePortMapping();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TempPortsDir::Link(int portNumber, const std::string& target) const {
  std::filesystem::create_symlink(target, ports_ + "/com" + std::to_string(portNumber));
}

}  // namespace relaytest
