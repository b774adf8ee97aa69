// Preloaded into a program under test (LD_PRELOAD): it cannot have its
// signals delivered as a descriptor. signalfd fails with ENOMEM, as the
// system can make it fail, so that the program's answer can be seen.
#include <sys/signalfd.h>

#include <cerrno>

extern "C" int signalfd(int, const sigset_t*, int) {
  errno = ENOMEM;
  return -1;
}
