/*
 * Acts as the serial layer under the link during a test. Each recorded operation first appends its
 * text line, so failed attempts show in the call list too, and then decides its result from sets
 * and maps keyed by handle. Open puts a handle into open_, which the later port calls check, and
 * Close takes it out. A character sent goes to sent_ and may queue an answer in pending_, from
 * which Read takes its bytes. The object must outlive every use of the platform by the code under
 * test, because its destructor puts the previous one back.
 */
#include "scripted_platform.h"

#include "line_definition.h"
#include "serial_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace relaytest {

using relay::CommTimeouts;
using relay::Dcb;
using relay::Handle;

namespace {
// ProbeCalls spells out this same format, so the two must change together; kOwnTimeouts prints as
// "read=0+0/byte write=0+0/byte vmin=1 vtime=5".
std::string TimeoutsText(const CommTimeouts& t) {
  return "read=" + std::to_string(t.ReadTotalTimeoutConstant) + "+" +
         std::to_string(t.ReadTotalTimeoutMultiplier) + "/byte write=" +
         std::to_string(t.WriteTotalTimeoutConstant) + "+" +
         std::to_string(t.WriteTotalTimeoutMultiplier) + "/byte vmin=" +
         std::to_string(t.vmin) + " vtime=" + std::to_string(t.vtime);
}
}  // namespace

// The enumerators' values index the two tables, so their order must match: the Even and Two that
// GetState reports pick 'E' and "2", giving "38400,E,7,2 xon/xoff" when rts/cts is off.
std::string LineText(const Dcb& dcb) {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStop[] = {"1", "1.5", "2"};
  std::string text = std::to_string(dcb.BaudRate) + "," +
                     kParity[static_cast<int>(dcb.parity)] + "," +
                     std::to_string(dcb.ByteSize) + "," +
                     kStop[static_cast<int>(dcb.stopBits)];
  if (dcb.fBinary) text += " binary";
  if (dcb.fOutX || dcb.fInX) text += " xon/xoff";
  if (dcb.fOutxCtsFlow) text += " rts/cts";
  return text;
}

ScriptedPlatform::ScriptedPlatform() : previous_(relay::SetPlatform(this)) {
  relay::ResetLinkState();
  // Non-blocking, so that Unplug cannot hang on a full pipe. When no pipe can be made, both ends
  // stay -1, which the destructor skips and EventDescriptor hands out.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ScriptedPlatform::~ScriptedPlatform() {
  relay::SetPlatform(previous_);
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedPlatform::Unplug(Handle handle) {
  unplugged_.insert(handle);
  // Nothing in this class reads the byte back, and all handles share the one pipe: after one
  // Unplug a watcher of any handle may wake, and Lost tells whether its own port went.
  const char byte = 1;
  // The result does not matter: a full pipe is readable already, and without a pipe the write
  // merely fails.
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

void ScriptedPlatform::FailCall(Handle handle, const std::string& call, int error,
                                const std::string& path) {
  // A second failure for the same handle and call replaces the first; closing and reopening the
  // handle does not clear it.
  callFailures_[{handle, call}] = {error, path};
}

// Callers test this last, after their other reasons to fail, so that the link error is recorded
// only when the scripted failure is what stops the call.
bool ScriptedPlatform::Fails(Handle h, const std::string& call) {
  const auto it = callFailures_.find({h, call});
  if (it == callFailures_.end() || !open_.contains(h)) return false;
  relay::LinkStep step = relay::LinkStep::Settings;
  if (call == "Transmit") step = relay::LinkStep::Write;
  if (call == "Read" || call == "Drain") step = relay::LinkStep::Read;
  if (call == "GetState" || call == "SetState") step = relay::LinkStep::LineSettings;
  // Comes after the choices by name so that EIO outweighs them: a "Read" failing with EIO is
  // recorded as Gone, not as Read.
  if (it->second.error == EIO) step = relay::LinkStep::Gone;
  relay::RecordLinkError(step, it->second.error, it->second.path);
  return true;
}

void ScriptedPlatform::AddPort(const std::string& name, Handle handle) {
  ports_[name] = handle;
}

void ScriptedPlatform::FailOpen(const std::string& name, relay::LinkStep step, int error,
                                const std::string& path) {
  failures_[name] = {step, error, path};
}

void ScriptedPlatform::QueueReply(Handle handle, const std::vector<std::uint8_t>& bytes) {
  // Creates the queue if needed, so a reply may be queued before the port is opened; Open leaves
  // it in place.
  auto& queue = pending_[handle];
  queue.insert(queue.end(), bytes.begin(), bytes.end());
}

std::vector<std::string> ScriptedPlatform::TakeCalls() {
  return std::exchange(calls_, {});
}

std::string ScriptedPlatform::Sent(Handle handle) const {
  const auto it = sent_.find(handle);
  return it == sent_.end() ? std::string() : it->second;
}

CommTimeouts ScriptedPlatform::TimeoutsOf(Handle handle) const {
  const auto it = timeouts_.find(handle);
  return it == timeouts_.end() ? kOwnTimeouts : it->second;
}

Handle ScriptedPlatform::Open(const char* deviceName, const relay::PortMap&) {
  const std::string name = deviceName != nullptr ? deviceName : "";
  Record("Open " + name);
  // Looked up before the ports, so a name given to FailOpen fails even if AddPort knows it.
  if (const auto failure = failures_.find(name); failure != failures_.end()) {
    relay::RecordLinkError(failure->second.step, failure->second.error, failure->second.path);
    return relay::kInvalidHandle;
  }
  const auto it = ports_.find(name);
  if (it == ports_.end()) {
    relay::RecordLinkError(relay::LinkStep::Map, 0, {});
    return relay::kInvalidHandle;
  }
  // Exclusive by handle, not by name: two names added with one handle behave as one device, and
  // the second open gets EWOULDBLOCK.
  if (open_.contains(it->second)) {
    relay::RecordLinkError(relay::LinkStep::Lock, EWOULDBLOCK, name);
    return relay::kInvalidHandle;
  }
  open_.insert(it->second);
  unplugged_.erase(it->second);
  // A reopened handle must have its time-outs set again before Read works, although the values
  // last set are still what GetTimeouts reports.
  timeoutsSet_.erase(it->second);
  return it->second;
}

bool ScriptedPlatform::GetTimeouts(Handle h, CommTimeouts& out) {
  Record("GetTimeouts " + std::to_string(h));
  if (!open_.contains(h) || failGetTimeouts_.contains(h) || Fails(h, "GetTimeouts")) return false;
  out = TimeoutsOf(h);
  return true;
}

bool ScriptedPlatform::SetTimeouts(Handle h, const CommTimeouts& timeouts) {
  Record("SetTimeouts " + std::to_string(h) + " " + TimeoutsText(timeouts));
  if (!open_.contains(h) || failSetTimeouts_.contains(h) || unplugged_.contains(h) ||
      Fails(h, "SetTimeouts")) {
    return false;
  }
  // Reached only on success, so a failed call leaves both the stored values and the permission to
  // read as they were.
  timeouts_[h] = timeouts;
  timeoutsSet_.insert(h);
  return true;
}

bool ScriptedPlatform::GetState(Handle h, Dcb& dcb) {
  // The length is the caller's own value, so it must be filled in before the call for the line to
  // match ProbeCalls.
  Record("GetState " + std::to_string(h) + " length=" + std::to_string(dcb.DCBlength));
  if (!open_.contains(h) || Fails(h, "GetState")) return false;
  // A port as a terminal leaves it: 38400, 7 bits, even parity, XON/XOFF.
  dcb.BaudRate = 38400;
  dcb.ByteSize = 7;
  dcb.parity = relay::Parity::Even;
  dcb.stopBits = relay::StopBits::Two;
  dcb.fBinary = false;
  // If the caller left these on, its SetState line would end in " xon/xoff" and differ from the
  // one in ProbeCalls.
  dcb.fOutX = dcb.fInX = true;
  return true;
}

bool ScriptedPlatform::BuildDcb(const char* definition, Dcb& dcb) {
  Record(std::string("BuildDcb ") + (definition != nullptr ? definition : ""));
  // Not scripted: the result is that of the real parser, which gets a null definition unchanged.
  return relay::ParseLineDefinition(definition, dcb);
}

bool ScriptedPlatform::SetState(Handle h, const Dcb& dcb) {
  Record("SetState " + std::to_string(h) + " " + LineText(dcb));
  return open_.contains(h) && !Fails(h, "SetState");
}

bool ScriptedPlatform::TransmitChar(Handle h, char c, std::uint32_t) {
  Record("Transmit " + std::to_string(h) + " " + std::string(1, c));
  if (!open_.contains(h) || unplugged_.contains(h) || Fails(h, "Transmit")) return false;
  // No entry means no limit. After TakeOnly(h, 2) the count goes 2, 1, 0 and the third character
  // fails, with no link error recorded.
  if (const auto limit = takeLimit_.find(h); limit != takeLimit_.end()) {
    if (limit->second == 0) return false;
    --limit->second;
  }
  std::string& sent = sent_[h];
  sent += c;
  const auto answer = answers_.find(h);
  // Tested after each character on all that was sent so far, so "05+//ask//" queues one answer, at
  // its last slash.
  if (answer != answers_.end() && sent.ends_with("ask//")) QueueReply(h, answer->second);
  return true;
}

bool ScriptedPlatform::Read(Handle h, std::uint8_t* buffer, std::uint32_t size,
                            std::uint32_t& got) {
  Record("Read " + std::to_string(h) + " " + std::to_string(size));
  got = 0;
  if (!open_.contains(h) || !timeoutsSet_.contains(h) || unplugged_.contains(h) ||
      Fails(h, "Read")) {
    return false;
  }
  // An empty queue is still a success, with got at 0, like a read that timed out. With 4 bytes
  // queued, asking for 50 gives 4, and asking for 3 leaves 1.
  auto& queue = pending_[h];
  while (got < size && !queue.empty()) {
    buffer[got++] = queue.front();
    queue.pop_front();
  }
  return true;
}

bool ScriptedPlatform::DrainInput(Handle h, std::uint32_t, std::uint32_t) {
  Record("Drain " + std::to_string(h));
  if (!open_.contains(h) || unplugged_.contains(h) || Fails(h, "Drain")) return false;
  pending_[h].clear();
  return true;
}

bool ScriptedPlatform::Lost(Handle h) { return !open_.contains(h) || unplugged_.contains(h); }

// The descriptor belongs to this object, so callers may watch it but must not close it.
int ScriptedPlatform::EventDescriptor(Handle h) { return open_.contains(h) ? wake_[0] : -1; }

bool ScriptedPlatform::Close(Handle h) {
  Record("Close " + std::to_string(h));
  // False on a second close. What was sent and the time-outs remain, so a test can check them
  // afterwards.
  return open_.erase(h) == 1;
}

void ScriptedPlatform::Sleep(std::uint32_t milliseconds) {
  Record("Sleep " + std::to_string(milliseconds));
}

std::vector<std::string> CallsFor(const std::vector<std::string>& calls, relay::Handle h) {
  std::vector<std::string> mine;
  // The number must follow the first blank and end there: handle 1 matches "Close 1" but neither
  // "Read 12 50" nor "Read 5 1".
  const std::string tag = " " + std::to_string(h);
  for (const std::string& c : calls) {
    const auto space = c.find(' ');
    if (space != std::string::npos && c.compare(space, tag.size(), tag) == 0 &&
        (c.size() == space + tag.size() || c[space + tag.size()] == ' ')) {
      mine.push_back(c);
    }
  }
  return mine;
}

std::vector<std::string> ProbeCalls(relay::Handle handle) {
  const std::string h = std::to_string(handle);
  // Open and BuildDcb are absent because their lines carry a name or a definition instead of a
  // handle; compare this list with what CallsFor picks out.
  return {"GetTimeouts " + h,
          "SetTimeouts " + h + " read=20+0/byte write=0+0/byte vmin=0 vtime=0",
          "GetState " + h + " length=28",
          "SetState " + h + " 9600,N,8,1 binary",
          "Transmit " + h + " a", "Transmit " + h + " s", "Transmit " + h + " k",
          "Transmit " + h + " /", "Transmit " + h + " /",
          "Read " + h + " 50",
          "SetTimeouts " + h + " read=0+0/byte write=0+0/byte vmin=1 vtime=5",
          "Close " + h};
}

}  // namespace relaytest
