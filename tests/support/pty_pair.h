// A pseudo-terminal pair for tests: the test plays the board on the master
// side, the code under test opens the slave like a serial port.
//
// The pair keeps a slave descriptor of its own open for its whole life, so
// that the terminal stays alive between the opens and closes of the code under
// test and so that its settings can be read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace relaytest {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }
  int SlaveFd() const { return slave_; }

  // Writes bytes as the board.
  void BoardSends(const std::vector<std::uint8_t>& bytes);
  // What the board has received: reads until `count` bytes have come or
  // `patience` has passed.
  std::vector<std::uint8_t> BoardReceives(
      std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(5));
  // Waits until `count` bytes sent by the board wait on the slave side unread
  // (the pty moves them over asynchronously). False after `patience`.
  bool WaitUntilQueued(std::size_t count,
                       std::chrono::milliseconds patience = std::chrono::seconds(5)) const;
  // Fills the output queue towards the board, which never reads it: a port
  // whose output does not drain (a write on it finds no room). The line is
  // made raw for it, its VMIN and VTIME kept.
  void FillOutputQueue() const;
  // The board goes away: the master side closes.
  void CloseBoard();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// A temporary configuration folder holding an (empty) ports directory, with
// XDG_CONFIG_HOME pointed at it for the object's life; the process's port
// mapping is decided anew when it starts and when it ends.
class TempPortsDir {
 public:
  TempPortsDir();
  ~TempPortsDir();
  TempPortsDir(const TempPortsDir&) = delete;
  TempPortsDir& operator=(const TempPortsDir&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Ports() const { return ports_; }
  // Makes the entry com<n> a symbolic link to `target`.
  void Link(int portNumber, const std::string& target) const;

 private:
  std::string root_;
  std::string ports_;
  std::string previousConfigHome_;
  bool hadConfigHome_ = false;
};

}  // namespace relaytest
