// A serial platform for tests: it records every call in order, as one line of
// text each, and plays back scripted answers, so that a test can check the
// exact call sequences of the link and the panel without any device.
//
// Ports: AddPort(name, handle) makes Open(name) succeed with that handle (the
// name is matched exactly, blanks included); any other name fails. A handle
// works from its open to its close; calls on any other handle fail, as on a
// real system.
// Answers: QueueReply(handle, bytes) queues what the "board" on that handle has
// sent; a Read takes up to the size asked from the queue, leaving the rest.
// Drain empties the queue. AnswerQueries makes the board answer each state
// query as it completes.
// Faults: FailTransmit, FailSetTimeouts and FailGetTimeouts make those calls
// fail on a handle; Unplug makes the port go away (everything on it fails,
// Lost says so, and its event descriptor becomes readable). Reads fail on a
// handle whose time-outs were never set, as on the POSIX platform.
// Lost and EventDescriptor are questions, not actions, and are not recorded.
#pragma once

#include "link_error.h"
#include "serial_platform.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace relaytest {

class ScriptedPlatform final : public relay::SerialPlatform {
 public:
  // Installs itself as the link's platform and puts the link state back to
  // program start; the destructor swaps the previous platform back.
  ScriptedPlatform();
  ~ScriptedPlatform() override;
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  void AddPort(const std::string& name, relay::Handle handle);
  // Open(name) fails with this reason (as LastLinkError); names that are no
  // port at all fail as unmapped.
  void FailOpen(const std::string& name, relay::LinkStep step, int error, const std::string& path);
  // The name stops opening (the device went away); an open handle stays.
  void RemovePort(const std::string& name) { ports_.erase(name); }
  void QueueReply(relay::Handle handle, const std::vector<std::uint8_t>& bytes);
  // The board on `handle` answers every complete "ask//" with `bytes`.
  void AnswerQueries(relay::Handle handle, const std::vector<std::uint8_t>& bytes) {
    answers_[handle] = bytes;
  }
  // The handle takes `count` more characters, then no more (an output queue
  // that never drains).
  void TakeOnly(relay::Handle handle, std::size_t count) { takeLimit_[handle] = count; }
  void FailTransmit(relay::Handle handle) { TakeOnly(handle, 0); }
  void FailSetTimeouts(relay::Handle handle) { failSetTimeouts_.insert(handle); }
  void FailGetTimeouts(relay::Handle handle) { failGetTimeouts_.insert(handle); }
  // The device behind `handle` goes away.
  void Unplug(relay::Handle handle);
  // `call` ("GetTimeouts", "SetTimeouts", "GetState", "SetState",
  // "Transmit", "Read" or "Drain") fails on `handle` from now on, recording
  // `error` for the device `path` as the POSIX platform does: the settings
  // calls as Settings, Transmit as Write, Read and Drain as Read; EIO as the
  // port gone.
  void FailCall(relay::Handle handle, const std::string& call, int error, const std::string& path);

  // Everything recorded so far; TakeCalls also forgets it.
  const std::vector<std::string>& Calls() const { return calls_; }
  std::vector<std::string> TakeCalls();
  // The characters that reached each handle, in order.
  std::string Sent(relay::Handle handle) const;
  bool IsOpen(relay::Handle handle) const { return open_.contains(handle); }
  relay::CommTimeouts TimeoutsOf(relay::Handle handle) const;
  // Every port's time-outs start as these.
  static constexpr relay::CommTimeouts kOwnTimeouts{0, 0, 0, 0, 0, 1, 5};

  relay::Handle Open(const char* deviceName, const relay::PortMap& ports) override;
  bool GetTimeouts(relay::Handle h, relay::CommTimeouts& out) override;
  bool SetTimeouts(relay::Handle h, const relay::CommTimeouts& timeouts) override;
  bool GetState(relay::Handle h, relay::Dcb& dcb) override;
  bool BuildDcb(const char* definition, relay::Dcb& dcb) override;
  bool SetState(relay::Handle h, const relay::Dcb& dcb) override;
  bool TransmitChar(relay::Handle h, char c, std::uint32_t waitMs) override;
  bool Read(relay::Handle h, std::uint8_t* buffer, std::uint32_t size,
            std::uint32_t& got) override;
  bool DrainInput(relay::Handle h, std::uint32_t quietMs, std::uint32_t capMs) override;
  bool Lost(relay::Handle h) override;
  int EventDescriptor(relay::Handle h) override;
  bool Close(relay::Handle h) override;
  void Sleep(std::uint32_t milliseconds) override;

 private:
  void Record(std::string line) { calls_.push_back(std::move(line)); }

  relay::SerialPlatform* previous_;
  std::vector<std::string> calls_;
  std::map<std::string, relay::Handle> ports_;
  struct Failure {
    relay::LinkStep step;
    int error;
    std::string path;
  };
  std::map<std::string, Failure> failures_;
  std::set<relay::Handle> open_;
  std::map<relay::Handle, std::size_t> takeLimit_;
  std::set<relay::Handle> failSetTimeouts_;
  std::set<relay::Handle> failGetTimeouts_;
  struct CallFailure {
    int error;
    std::string path;
  };
  std::map<std::pair<relay::Handle, std::string>, CallFailure> callFailures_;
  // True when `call` was made to fail on `h` (the failure is then recorded).
  bool Fails(relay::Handle h, const std::string& call);
  std::set<relay::Handle> unplugged_;
  std::set<relay::Handle> timeoutsSet_;
  int wake_[2] = {-1, -1};  // readable once a port was unplugged
  std::map<relay::Handle, std::deque<std::uint8_t>> pending_;
  std::map<relay::Handle, std::string> sent_;
  std::map<relay::Handle, std::vector<std::uint8_t>> answers_;
  std::map<relay::Handle, relay::CommTimeouts> timeouts_;
};

// The calls of `calls` made on handle `h`, in order.
std::vector<std::string> CallsFor(const std::vector<std::string>& calls, relay::Handle h);

// The calls one probe makes on a port that opens with `handle` and has its
// own time-outs (kOwnTimeouts): configure, the state query, one read,
// time-outs back, close.
std::vector<std::string> ProbeCalls(relay::Handle handle);

// "9600,N,8,1" for a Dcb, as the scripted calls print it.
std::string LineText(const relay::Dcb& dcb);

}  // namespace relaytest
