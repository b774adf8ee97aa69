#include "local_socket.h"

#include "log.h"
#include "log_text.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace serve::web {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool AddressOf(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Whether a program answers at `path`; errno set when it cannot be told.
enum class Answers { Yes, No, Unknown };
Answers SomeoneAnswers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return Answers::Unknown;
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int why = errno;
  ::close(probe);
  errno = why;
  if (connected == 0) return Answers::Yes;
  return why == ECONNREFUSED ? Answers::No : Answers::Unknown;
}

// The folder of `path`, made when missing.
bool MakeFolder(const std::string& path, std::string& error) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = path.substr(0, slash);
  if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) return true;
  error = Errno("cannot make the folder " + folder);
  return false;
}

}  // namespace

std::unique_ptr<LocalSocket> LocalSocket::Listen(const std::string& path, Outcome& outcome, std::string& error) {
  outcome = Outcome::Failed;
  sockaddr_un address;
  if (!AddressOf(path, address)) {
    error = "the socket path " + path + " is too long (at most " + std::to_string(sizeof address.sun_path - 1) +
            " bytes)";
    return nullptr;
  }
  if (!MakeFolder(path, error)) return nullptr;
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0) {
    if (!S_ISSOCK(there.st_mode)) {
      error = path + " is there and is not a socket: not replaced (give --socket another path)";
      return nullptr;
    }
    switch (SomeoneAnswers(address)) {
      case Answers::Yes:
        outcome = Outcome::InUse;
        error = "the socket " + path + " is in use: another relayctl serve answers on it";
        return nullptr;
      case Answers::Unknown:
        error = Errno("cannot tell whether the socket " + path + " is in use");
        return nullptr;
      case Answers::No:
        // Left by a serve that was killed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          error = Errno("cannot replace the socket " + path + " left by an ended serve");
          return nullptr;
        }
        break;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno("cannot make a socket");
    return nullptr;
  }
  // Bound as 0600, so that nobody else reaches it before its group is set.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(mask);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    errno = bound != 0 ? bindError : errno;
    error = Errno("cannot listen on " + path);
    ::close(fd);
    return nullptr;
  }
  struct stat bound_as {};
  ::lstat(path.c_str(), &bound_as);
  // The system's service runs as the group dialout (its unit forbids chown).
  if (const group* dialout = ::getgrnam("dialout"); dialout != nullptr && bound_as.st_gid != dialout->gr_gid) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), dialout->gr_gid) != 0) {
      // A user outside the group keeps the socket to themselves.
      LogServe(Errno("warning: cannot give the socket " + path + " to the group dialout") +
               ": only its owner and root may use it");
    }
  }
  ::chmod(path.c_str(), 0660);
  struct stat made {};
  ::lstat(path.c_str(), &made);
  outcome = Outcome::Listening;
  return std::unique_ptr<LocalSocket>(new LocalSocket(path, fd, made.st_ino));
}

LocalSocket::~LocalSocket() {
  if (fd_ >= 0) ::close(fd_);
  struct stat there {};
  if (::lstat(path_.c_str(), &there) == 0 && there.st_ino == inode_) ::unlink(path_.c_str());
}

int LocalSocket::TakeDescriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string PeerText(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return "an unknown peer";
  std::string program;
  std::ifstream comm("/proc/" + std::to_string(peer.pid) + "/comm");
  std::getline(comm, program);
  return "uid " + std::to_string(peer.uid) + " (" + (program.empty() ? "" : Shown(program) + ", ") + "pid " +
         std::to_string(peer.pid) + ")";
}

}  // namespace serve::web
