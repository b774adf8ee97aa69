// A simulated board (relayboard-sim) for tests, linked into a ports
// directory as COM<n> and logging every byte it receives (its state lines go
// to a file beside that log).
#pragma once

#include "child_process.h"
#include "pty_pair.h"

#include <memory>
#include <string>
#include <vector>

namespace relaytest {

// Whether `got` is `expected` but for state queries asked again at once:
// each "ask//" of `expected` may stand there several times over.
bool SameButQueriesAskedAgain(const std::string& got, const std::string& expected);

class SimBoard {
 public:
  // `sim` is the relayboard-sim program; `options` are passed to it.
  SimBoard(const std::string& sim, const TempPortsDir& ports, int n,
           const std::vector<std::string>& options);

  // The device behind the link.
  std::string Device() const;
  // Every byte received (over this board's life and any earlier board's on
  // the same COM<n>), once `expected` has come or 10 s have passed. A state
  // query may stand there more often than in `expected`, asked again at
  // once: a program does so when an answer comes late on a busy machine.
  // What came is then given as `expected` (SameButQueriesAskedAgain).
  std::string Received(const std::string& expected) const;
  // The same at once.
  std::string ReceivedNow() const;
  // What was received, at once, given as `expected` when it is that but for
  // state queries asked again (for "nothing else came" after Received).
  std::string ReceivedNow(const std::string& expected) const;
  // What was received but the state queries ("ask//"), which a program
  // under test asks again when an answer comes late on a busy machine:
  // once it is `expected` or 10 s have passed, and at once.
  std::string Commands(const std::string& expected) const;
  std::string CommandsNow() const;
  // The same with the simulator's notes in brackets where they came
  // ("05+//[stalled: queries go unanswered]ask//").
  std::string ReceivedWithNotes() const;
  // The board goes away as when its cable is pulled: the simulator is
  // killed, its terminal hangs up, and its link is removed.
  void Unplug();
  // SIGUSR1 (a stall begins or ends) or SIGUSR2 (the power is cut or comes
  // back), once the simulator has noted it in its log (10 s at most: false
  // when it did not).
  bool Fault(int signal);
  // The simulator's process id (for a script that unplugs it itself).
  pid_t Pid() const { return process_->Pid(); }
  // A new simulator on the same COM<n> (and log) with the options first
  // given.
  void PlugIn();

 private:
  std::string sim_;
  std::string link_;
  std::string log_;
  std::vector<std::string> options_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace relaytest
