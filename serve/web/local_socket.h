// relayctl serve's Unix socket, for the programs of this machine (relayctl
// and the panel): the API of --http without a login, for exactly those who
// may open the boards' ports. The socket is mode 0660 and of the group
// dialout where it can be (the serial ports' own group), else 0600, so the
// file's permissions are the access check.
#pragma once

#include "unique_fd.h"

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
  // made (0755) when it is missing but its parent is there; a folder that
  // is a link, belongs to another user than this one and root, or that
  // others may write in is refused (Failed), and every step after its
  // check goes through the folder as it was opened, never following a link.
  // The socket is bound 0600, then given to the group dialout and made 0660
  // where it can be; else it stays its owner's alone (said in the log).
  // `error` says why, and names the path, unless Listening.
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
  LocalSocket(std::string path, std::string name, relay::UniqueFd folder, int fd, ino_t inode)
      : path_(std::move(path)), name_(std::move(name)), folder_(std::move(folder)), fd_(fd), inode_(inode) {}
  std::string path_;
  std::string name_;  // in folder_
  relay::UniqueFd folder_;
  int fd_;
  ino_t inode_;
};

// The program at the other end of a connected Unix socket, for the log:
// "uid 1000 (relayctl, pid 4242)"; "an unknown peer" when the kernel does
// not say.
std::string PeerText(int fd);

}  // namespace serve::web
