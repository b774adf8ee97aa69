// relayctl serve's Unix socket, for the programs of this machine (relayctl
// and the panel): the API of --http without a login, for exactly those who
// may open the boards' ports. The socket is mode 0660 and of the group
// dialout where that group exists (the serial ports' own group), so the
// file's permissions are the access check.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace serve::web {

class LocalSocket {
 public:
  enum class Outcome { Listening, InUse, Failed };
  // Binds `path` and listens. A socket left there by a serve that has ended
  // (nothing answers on it) is replaced; one on which a program answers is
  // not (InUse), nor is a file that is not a socket (Failed). The folder is
  // made (0755) when it is missing but its parent is there. `error` says
  // why, and names the path, unless Listening.
  static std::unique_ptr<LocalSocket> Listen(const std::string& path, Outcome& outcome, std::string& error);
  // Removes the path, when it is still this socket's.
  ~LocalSocket();
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  const std::string& Path() const { return path_; }
  // The listening socket, once: its taker closes it (the web server does
  // when it stops).
  int TakeDescriptor();

 private:
  LocalSocket(std::string path, int fd, ino_t inode) : path_(std::move(path)), fd_(fd), inode_(inode) {}
  std::string path_;
  int fd_;
  ino_t inode_;
};

// The program at the other end of a connected Unix socket, for the log:
// "uid 1000 (relayctl, pid 4242)"; "an unknown peer" when the kernel does
// not say.
std::string PeerText(int fd);

}  // namespace serve::web
