// Preloaded into a program under test (LD_PRELOAD): its event loop's wait
// fails. Every poll of three descriptors or more (the main loops of the
// simulated board and of relayctl serve; the link's reads wait on fewer)
// fails with ENOMEM, as the system can make it fail, so that the program's
// answer to that failure can be seen.
#include <dlfcn.h>
#include <poll.h>

#include <cerrno>

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  if (count >= 3) {
    errno = ENOMEM;
    return -1;
  }
  return real(fds, count, timeout);
}
