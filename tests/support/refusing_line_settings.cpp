// Preloaded into a program under test (LD_PRELOAD): the terminal refuses any
// change of its speed, as a driver that cannot run at the asked baud rate
// does. A tcsetattr that keeps the speed (setting time-outs, say) goes
// through; one that changes it fails with EINVAL and changes nothing.
#include <dlfcn.h>
#include <termios.h>

#include <cerrno>

extern "C" int tcsetattr(int fd, int when, const termios* tio) {
  using SetAttributes = int (*)(int, int, const termios*);
  static const auto real = reinterpret_cast<SetAttributes>(dlsym(RTLD_NEXT, "tcsetattr"));
  termios now{};
  if (tio != nullptr && ::tcgetattr(fd, &now) == 0 &&
      (::cfgetospeed(tio) != ::cfgetospeed(&now) || ::cfgetispeed(tio) != ::cfgetispeed(&now))) {
    errno = EINVAL;
    return -1;
  }
  return real(fd, when, tio);
}
