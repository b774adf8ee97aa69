// The service's centre: one worker per board (board_worker.h) and the
// front-ends around them (front_end.h). Its loop waits for the ending
// signals (SIGHUP instead has the front-ends read their files again), the
// front-ends' own descriptors, the front-ends' wake-ups (one eventfd shared by all), the boards'
// ports and every deadline, then gives each front-end and each board a
// turn; the boards then take turns, one command each, so that a long queue
// for one board holds no other back. Commands go to their board's worker;
// what happens on a board goes to every front-end.
#pragma once

#include "board_worker.h"
#include "command.h"
#include "front_end.h"
#include "service_notifier.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace serve {

class Hub {
 public:
  // `wakeFd` is the eventfd the front-ends write when they have something.
  explicit Hub(int wakeFd) : wakeFd_(wakeFd) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void AddBoard(BoardSetup setup);
  void AddFrontEnd(std::unique_ptr<FrontEnd> frontEnd);

  // Opens every board, then starts the front-ends, then tells the service
  // manager it is ready. False, with `error`, when a front-end cannot start.
  bool Start(std::string& error);
  // Runs until an ending signal arrives on `signalFd`: true (a SIGHUP is
  // handed to the front-ends' Reread). False when waiting
  // itself failed (errno says why).
  bool Run(int signalFd);
  // Front-ends told first, then every board stopped, then the front-ends.
  void Stop();

  // A command to its board; 404 for a board the service does not serve.
  void Submit(Request request);
  // A client's heartbeat for `board`, told to every front-end.
  void Heartbeat(const std::string& board);
  const std::vector<std::unique_ptr<BoardWorker>>& Boards() const { return boards_; }
  BoardWorker* Board(const std::string& name) const;
  int WakeFd() const { return wakeFd_; }
  // Whether the front-ends with a connection (the broker's) hold it;
  // nothing when there is none.
  std::optional<bool> BrokerConnected() const;
  // Whether the broker's connection for `board` holds; nothing without one.
  std::optional<bool> BrokerConnectedFor(const std::string& board) const;

 private:
  // "1 online, 0 offline; broker connected": for the service manager.
  std::string StatusLine() const;

  int wakeFd_;
  std::vector<BoardListener*> listeners_;  // the front-ends, for the workers
  std::vector<std::unique_ptr<FrontEnd>> frontEnds_;
  std::vector<std::unique_ptr<BoardWorker>> boards_;
  ServiceNotifier notifier_;
};

}  // namespace serve
