// The requests that end relayctl: SIGINT, SIGTERM, SIGHUP and SIGQUIT on
// POSIX; Ctrl+C, Ctrl+Break and the console closing on Windows. relayctl
// holds them back while it works, so that no command to the board is cut
// off half sent, and looks for them where it waits (between the ports of a
// list, during a pulse).
#pragma once

#include <cstdint>
#include <string>

namespace relayctl {

// From now on an ending request waits until it is looked for. On POSIX the
// signals are blocked (the pulse's wait takes them from a signalfd).
void HoldEndingRequests();
// Whether an interrupt or a termination request waits (SIGINT or SIGTERM;
// on Windows any ending request).
bool EndingRequested();
// "SIGINT", "SIGTERM", ...; on Windows "Ctrl+C", "Ctrl+Break" or "the
// console closing".
std::string EndingName(int ending);
// Ends the process as the request would have ended it had it not been held:
// by the signal on POSIX (the caller sees 128 + its number), with
// STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void EndAsRequested(int ending);

#ifdef _WIN32
// Waits at most `milliseconds` for an ending request: the request (as
// EndingName takes it), or 0 when none came.
int WaitForEnding(std::uint32_t milliseconds);
#endif

}  // namespace relayctl
