// A serial connection to one relay board: the link.
//
// A Link owns one port's state (handle, saved and working time-outs, line
// settings, reply buffer and count, the held device and the last failure)
// and offers the fixed sequences of platform calls (serial_platform.h) that
// open, configure, use and close that port. Several links can exist at once
// in one thread; each touches only its own port. A caller that needs to know
// whether a port is held asks PortHeld() (or compares PortHandle with
// kInvalidHandle right after an open).
//
// The panel holds one link for its whole run, PanelLink(); the free
// functions and names at the end of this header (PortHandle, OpenPort, ...)
// are that link's, for the panel's code.
#pragma once

#include "board_protocol.h"
#include "link_error.h"
#include "serial_platform.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

inline constexpr std::size_t kReplySize = 50;
inline constexpr std::uint32_t kReadTimeoutMs = 20;
inline constexpr const char* kLineDefinition = "9600,N,8,1";

// Before a query: throws away what the port has received and keeps doing so
// until the line has been quiet for kLateAnswerMs, counted from the last
// command this process sent to the same device (under any name, through any
// link) and from every byte that arrives; all in all at most kDrainCapMs. So
// an answer that comes up to kLateAnswerMs after its command is never read
// as the answer to a later query, and a device not written to for that long
// costs no wait.
inline constexpr std::uint32_t kLateAnswerMs = 80;
inline constexpr std::uint32_t kDrainCapMs = 250;

// A command is sent within kSendBudgetMs in all on a port whose output does
// not drain.
inline constexpr std::uint32_t kSendBudgetMs = 100;

class PortMap;

class Link {
 public:
  // 0 before the first open; afterwards what the last open returned, kept
  // when the port is closed; kInvalidHandle after a failed open, and after an
  // open whose port could not be given time-outs (see ConfigurePort).
  Handle PortHandle = 0;
  // The time-outs the port had when it was opened; written back on close.
  CommTimeouts SavedTimeouts{};
  // The time-outs set on every opened port: a read ends 20 ms after it began.
  CommTimeouts WorkingTimeouts{};
  // The line settings as read from the port and changed to 9600,N,8,1.
  Dcb PortDcb{};
  // The bytes of the board's last answer; a read that returns k bytes leaves
  // bytes k to 49 as they were.
  std::array<std::uint8_t, kReplySize> ReplyBuffer{};
  // How many bytes the last ReadReply returned.
  std::uint32_t ReplyCount = 0;

  Link() = default;
  // A link is its port: it is not copied (two owners would close it twice).
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Gives a held port back (Release).
  ~Link();

  // PortHandle = the platform's open of `deviceName` as `ports` maps it.
  // Clears LastError first; a failure's reason is LastError().
  void OpenPort(const char* deviceName, const PortMap& ports);

  // On PortHandle, in this order: save the port's time-outs into
  // SavedTimeouts; set WorkingTimeouts (read total 20 ms); set them on the
  // port; DCBlength 28; read the line settings into PortDcb; build 9600,N,8,1
  // into PortDcb; apply PortDcb to the port. A held port whose time-outs
  // cannot be read is closed untouched, one whose time-outs cannot be set is
  // given its own back and closed; either way it counts as not opened
  // (PortHandle is kInvalidHandle) and its line settings are not touched.
  // One whose line settings cannot be read, built or set (the platform
  // reads them back) is given its own time-outs back and closed the same
  // way, LastError saying why (LineSettings). On a handle that is not held,
  // every step is still issued and fails.
  void ConfigurePort();

  // Writes SavedTimeouts back to PortHandle, then closes it. PortHandle keeps
  // its value; HeldPortPath becomes "".
  void ClosePort();

  // Whether a port is held: from an open that worked (and a configuration
  // that did not give it up) until ClosePort.
  bool PortHeld() const { return held_; }
  // The device the held port was opened as, links resolved at the open (""
  // when none is held).
  const std::string& HeldPortPath() const { return heldPath_; }

  // ClosePort if a port is held, else nothing.
  void Release();

  // Whether the held port has gone away (unplugged, hung up); true when none
  // is held.
  bool HeldPortLost();

  // Drains before a query (kLateAnswerMs, kDrainCapMs above).
  void DiscardInput();

  // Sends each character of `command` with its own transmit, in order and
  // back to back, within kSendBudgetMs in all. It stops at the first
  // character the port does not take: a command cut short counts as not
  // sent. True when every character was taken.
  bool SendCommand(std::string_view command);
  // The same with the budget ending at `deadline`: commands sent to several
  // ports one after another share one budget.
  bool SendCommandBy(std::string_view command, std::chrono::steady_clock::time_point deadline);

  // One read of up to 50 bytes into ReplyBuffer, the count into ReplyCount.
  // Returns within the port's read time-out: true when the read worked
  // (whatever it got), false when it failed (LastError says why).
  bool ReadReply();

  // The states that bytes 0 and 1 of ReplyBuffer encode, as they stand.
  RelayStates DecodeRelayStates() const;

  // Why this link's last failed operation failed, kept until the next
  // failure or open ("no failure" step None until then).
  const LinkError& LastError() const { return error_; }
  // Records a failure this link's user found (the board did not answer, the
  // port was found gone) as this link's last error.
  void RecordError(LinkStep step, int error = 0);

  // Back to the state of a new link, without closing anything (tests).
  void Reset();

 private:
  // Takes what the platform recorded during one operation as this link's.
  class ErrorWatch;

  bool held_ = false;
  std::string heldPath_;
  LinkError error_;
};

// --- The panel's link --------------------------------------------------------

Link& PanelLink();

// The panel's link's fields under the names its code uses.
extern Handle& PortHandle;
extern CommTimeouts& SavedTimeouts;
extern CommTimeouts& WorkingTimeouts;
extern Dcb& PortDcb;
extern std::array<std::uint8_t, kReplySize>& ReplyBuffer;
extern std::uint32_t& ReplyCount;

// The panel's link's operations (see Link). OpenPort(name) reads the port
// mapping as it stands now.
void OpenPort(const char* deviceName);
void OpenPort(const char* deviceName, const PortMap& ports);
void ConfigurePort();
void ClosePort();
bool PortHeld();
const std::string& HeldPortPath();
// Safe at any ending of the process that still runs code (exit, a
// termination handler).
void ReleaseHeldPort();
bool HeldPortLost();
void DiscardInput();
bool SendCommand(std::string_view command);
void ReadReply();
RelayStates DecodeRelayStates();

// Puts the panel's link back to program start (for tests and tools).
void ResetLinkState();

}  // namespace relay
