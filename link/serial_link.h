// The program's one serial connection to the relay board.
//
// It is not an object: the link state below is process-wide, lives for the
// whole run and is shared by every handler of the panel, which all run on one
// thread. The three operations are fixed sequences of platform calls
// (serial_platform.h) on that state; they look at no result and report
// nothing. A caller that needs to know whether an open worked compares
// PortHandle with kInvalidHandle afterwards.
#pragma once

#include "serial_platform.h"

#include <array>
#include <cstdint>

namespace relay {

inline constexpr std::size_t kReplySize = 50;
inline constexpr std::uint32_t kReadTimeoutMs = 20;
inline constexpr const char* kLineDefinition = "9600,N,8,1";

// 0 before the first open; afterwards always what the last open returned,
// kept when the port is closed.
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

// PortHandle = the platform's open of `deviceName`.
void OpenPort(const char* deviceName);

// On PortHandle, in this order, testing nothing in between: save the port's
// time-outs into SavedTimeouts; set WorkingTimeouts (read total 20 ms);
// set them on the port; DCBlength 28; read the line settings into PortDcb;
// build 9600,N,8,1 into PortDcb; apply PortDcb to the port.
void ConfigurePort();

// Writes SavedTimeouts back to PortHandle, then closes it. PortHandle keeps
// its value.
void ClosePort();

// Throws away what the port has received and nobody has read yet.
void DiscardInput();

// Puts the link state back to program start (for tests and tools).
void ResetLinkState();

}  // namespace relay
