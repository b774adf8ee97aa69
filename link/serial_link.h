// The program's one serial connection to the relay board.
//
// It is not an object: the link state below is process-wide, lives for the
// whole run and is shared by every handler of the panel, which all run on one
// thread. The operations are fixed sequences of platform calls
// (serial_platform.h) on that state. A caller that needs to know whether a
// port is held asks PortHeld() (or compares PortHandle with kInvalidHandle
// right after an open).
#pragma once

#include "serial_platform.h"

#include <array>
#include <cstdint>
#include <string>

namespace relay {

inline constexpr std::size_t kReplySize = 50;
inline constexpr std::uint32_t kReadTimeoutMs = 20;
inline constexpr const char* kLineDefinition = "9600,N,8,1";

// 0 before the first open; afterwards what the last open returned, kept when
// the port is closed; kInvalidHandle after a failed open, and after an open
// whose port could not be given time-outs (see ConfigurePort).
extern Handle PortHandle;
// The time-outs the port had when it was opened; written back on close.
extern CommTimeouts SavedTimeouts;
// The time-outs set on every opened port: a read ends 20 ms after it began.
extern CommTimeouts WorkingTimeouts;
// The line settings as read from the port and changed to 9600,N,8,1.
extern Dcb PortDcb;
// The bytes of the board's last answer; a read that returns k bytes leaves
// bytes k to 49 as they were.
extern std::array<std::uint8_t, kReplySize> ReplyBuffer;
// How many bytes the last ReadReply returned.
extern std::uint32_t ReplyCount;

class PortMap;

// PortHandle = the platform's open of `deviceName`, looked up in the port
// mapping as it stands now. A failure's reason is LastLinkError()
// (link_error.h); an open clears the one before.
void OpenPort(const char* deviceName);
// The same with a mapping read beforehand (the port scan reads it once).
void OpenPort(const char* deviceName, const PortMap& ports);

// On PortHandle, in this order: save the port's time-outs into
// SavedTimeouts; set WorkingTimeouts (read total 20 ms); set them on the
// port; DCBlength 28; read the line settings into PortDcb; build 9600,N,8,1
// into PortDcb; apply PortDcb to the port. A held port whose time-outs cannot
// be read is closed untouched, one whose time-outs cannot be set is given its
// own back and closed; either way it counts as not opened (PortHandle is
// kInvalidHandle) and its line settings are not touched. On a handle that is
// not held, every step is still issued and fails.
void ConfigurePort();

// Writes SavedTimeouts back to PortHandle, then closes it. PortHandle keeps
// its value.
void ClosePort();

// Whether the link holds a port: from an open that worked (and a
// configuration that did not give it up) until ClosePort.
bool PortHeld();
// The device the held port was opened as, links resolved at the open ("" when
// none is held).
const std::string& HeldPortPath();

// ClosePort if a port is held, else nothing. Safe at any ending of the
// process that still runs code (exit, a termination handler).
void ReleaseHeldPort();

// Whether the held port has gone away (unplugged, hung up); true when none
// is held.
bool HeldPortLost();

// Before a query: throws away what the port has received and keeps doing so
// until the line has been quiet for kLateAnswerMs, counted from the last
// command this process sent to the same device (under any name) and from
// every byte that arrives; all in all at most kDrainCapMs. So an answer that
// comes up to kLateAnswerMs after its command is never read as the answer to
// a later query, and a device not written to for that long costs no wait.
inline constexpr std::uint32_t kLateAnswerMs = 80;
inline constexpr std::uint32_t kDrainCapMs = 250;
void DiscardInput();

// The whole link state, for an operation that must use the link for another
// port and then leave it as it found it.
struct LinkState {
  Handle portHandle;
  CommTimeouts savedTimeouts;
  CommTimeouts workingTimeouts;
  Dcb portDcb;
  std::array<std::uint8_t, kReplySize> replyBuffer;
  std::uint32_t replyCount;
  bool held;
  std::string heldPath;
};
LinkState SaveLinkState();
void RestoreLinkState(const LinkState& state);

// Puts the link state back to program start (for tests and tools).
void ResetLinkState();

}  // namespace relay
