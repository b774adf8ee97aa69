#include "local_socket.h"

#include "log.h"
#include "log_text.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace serve::web {
namespace {

using relay::UniqueFd;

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

// The folder and the name of `path`.
std::pair<std::string, std::string> Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The socket's folder, made (0755) when missing, open for the calls below.
// Refused when it is a link, or when a user other than this one and root
// owns it or anyone else may write in it: such a user could put a link in
// the socket's place while it is set up, and have root's owner and mode
// given to a file of their choosing.
UniqueFd OpenFolder(const std::string& folder, std::string& error) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = Errno("cannot make the folder " + folder);
    return UniqueFd();
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno == ENOTDIR || errno == ELOOP ? folder + " is not a folder (a link, or a file): no socket put there"
                                               : Errno("cannot open the folder " + folder);
    return UniqueFd();
  }
  struct stat folderStat {};
  if (::fstat(fd.get(), &folderStat) != 0) {
    error = Errno("cannot look at the folder " + folder);
    return UniqueFd();
  }
  if (folderStat.st_uid != ::geteuid() && folderStat.st_uid != 0) {
    error = "the folder " + folder + " belongs to another user (uid " + std::to_string(folderStat.st_uid) +
            "), who could swap the socket for a link: give --socket a folder of this user's own";
    return UniqueFd();
  }
  if ((folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folderStat.st_mode & 07777));
    error = "others may write in the folder " + folder + " (mode " + mode +
            ") and swap the socket for a link: give --socket a folder of this user's own";
    return UniqueFd();
  }
  return fd;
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
  const auto [folderPath, name] = Split(path);
  if (name.empty()) {
    error = "the socket path " + path + " names a folder, not a socket";
    return nullptr;
  }
  UniqueFd folder = OpenFolder(folderPath, error);
  if (!folder.valid()) return nullptr;
  // Every step below goes through the folder as opened and checked, never
  // through `path` again: bind and connect by /proc's name of the open
  // folder, the rest relative to it without following a link.
  sockaddr_un inFolder;
  if (!AddressOf("/proc/self/fd/" + std::to_string(folder.get()) + "/" + name, inFolder)) {
    error = "the socket path " + path + " is too long";
    return nullptr;
  }
  struct stat there {};
  if (::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(there.st_mode)) {
      error = path + " is there and is not a socket: not replaced (give --socket another path)";
      return nullptr;
    }
    switch (SomeoneAnswers(inFolder)) {
      case Answers::Yes:
        outcome = Outcome::InUse;
        error = "the socket " + path + " is in use: another relayctl serve answers on it";
        return nullptr;
      case Answers::Unknown:
        error = Errno("cannot tell whether the socket " + path + " is in use");
        return nullptr;
      case Answers::No:
        // Left by a serve that was killed.
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          error = Errno("cannot replace the socket " + path + " left by an ended serve");
          return nullptr;
        }
        break;
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = Errno("cannot make a socket");
    return nullptr;
  }
  // Bound as 0600, so that nobody else reaches it before its group is set.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&inFolder), sizeof inFolder);
  const int bindError = errno;
  ::umask(mask);
  if (bound != 0 || ::listen(fd.get(), 64) != 0) {
    errno = bound != 0 ? bindError : errno;
    error = Errno("cannot listen on " + path);
    return nullptr;
  }
  struct stat made {};
  if (::fstatat(folder.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(made.st_mode)) {
    error = "the socket " + path + " went away as it was made";
    return nullptr;
  }
  // The system's service runs as the group dialout (its unit forbids chown).
  // Where the socket cannot be the serial ports' group's, it is its owner's
  // alone.
  const group* dialout = ::getgrnam("dialout");
  bool forDialout = dialout != nullptr && made.st_gid == dialout->gr_gid;
  if (dialout != nullptr && !forDialout) {
    forDialout = ::fchownat(folder.get(), name.c_str(), static_cast<uid_t>(-1), dialout->gr_gid,
                            AT_SYMLINK_NOFOLLOW) == 0;
    if (!forDialout) {
      LogServe(Level::Warning, Errno("warning: cannot give the socket " + path + " to the group dialout") +
               ": only its owner and root may use it");
    }
  }
  // The folder is this user's or root's alone: the name is still the socket.
  if (forDialout && ::fchmodat(folder.get(), name.c_str(), 0660, 0) != 0) {
    LogServe(Level::Warning, Errno("warning: cannot open the socket " + path + " to the group dialout") +
             ": only its owner and root may use it");
  }
  outcome = Outcome::Listening;
  return std::unique_ptr<LocalSocket>(new LocalSocket(path, name, std::move(folder), fd.release(), made.st_ino));
}

LocalSocket::~LocalSocket() {
  if (fd_ >= 0) ::close(fd_);
  struct stat there {};
  if (::fstatat(folder_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_ino == inode_) {
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  }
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
