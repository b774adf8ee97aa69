// The POSIX side of the link's failure reasons: errno's meaning and words,
// and the holder of a device as /proc shows it.
#include "link_error.h"
#include "link_error_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace relay {

SystemErrorKind KindOfSystemError(int error) {
  switch (error) {
    case ENOENT:
    // ENXIO can come from a node that exists with no device behind it, which is as good as missing
    // to the user.
    case ENXIO:
    case ENODEV: return SystemErrorKind::Missing;
    case EACCES:
    case EPERM: return SystemErrorKind::Denied;
    case EBUSY: return SystemErrorKind::Busy;
    case ETIMEDOUT: return SystemErrorKind::TimedOut;
    default: return SystemErrorKind::Other;
  }
}

std::string SystemErrorText(int error) { return std::strerror(error); }

std::string DeniedText() {
  return "permission denied: add yourself to the group dialout and log in again";
}

// Walks the numbered directories of /proc and returns the first other process with a descriptor
// open on the device, matched by device number and not by path.
PortHolder FindHolderOf(dev_t device) {
  std::error_code error;
  const pid_t self = ::getpid();
  // The error_code forms end a loop instead of throwing, which matters because processes can
  // vanish during the walk.
  for (std::filesystem::directory_iterator proc("/proc", error), end; !error && proc != end;
       proc.increment(error)) {
    const std::string pidText = proc->path().filename().string();
    // /proc also has entries such as "meminfo"; letting only digits through keeps stol from
    // throwing on them.
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid == self) continue;
    std::error_code fdError;
    // An fd directory this user may not read sets fdError, and the search moves on to the next
    // process.
    for (std::filesystem::directory_iterator fd(proc->path() / "fd", fdError), fdEnd;
         !fdError && fd != fdEnd; fd.increment(fdError)) {
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
        PortHolder holder{pid, {}};
        std::ifstream(proc->path() / "comm") >> holder.name;
        return holder;
      }
    }
  }
  return {};
}

}  // namespace relay
