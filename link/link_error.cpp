#include "link_error.h"

#include "port_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace relay {
namespace {

LinkError& Last() {
  static LinkError error;
  return error;
}

std::uint64_t g_recorded = 0;

std::string Reason(const LinkError& e) {
  // The system's words where it gave a reason.
  const auto system = [&] { return e.error != 0 ? std::string(std::strerror(e.error)) : "no reason given"; };
  const bool missing = e.error == ENOENT || e.error == ENXIO || e.error == ENODEV;
  const bool denied = e.error == EACCES || e.error == EPERM;
  switch (e.step) {
    case LinkStep::None: return "no failure";
    case LinkStep::Map: return "no such port";
    case LinkStep::NotASerialPort: return "not a serial port";
    case LinkStep::Reserved: return "a system console or terminal, never used as a port";
    case LinkStep::Exclusive:
    case LinkStep::Lock: {
      std::string text = "in use by another program";
      if (e.holder != 0) {
        text += " (process " + std::to_string(e.holder);
        if (!e.holderName.empty()) text += ", " + e.holderName;
        text += ")";
      }
      return text;
    }
    case LinkStep::Gone: return "the board went away (unplugged?)";
    case LinkStep::NoAnswer: return "the board did not answer";
    case LinkStep::Stat:
    case LinkStep::Open:
      if (missing) return "no such port";
      if (denied) return "permission denied: add yourself to the group dialout and log in again";
      if (e.error == EBUSY) return "in use by another program";
      return (e.step == LinkStep::Stat ? "cannot look at it: " : "cannot open it: ") + system();
    case LinkStep::Settings: return "its settings cannot be changed: " + system();
    case LinkStep::Write:
      if (e.error == ETIMEDOUT) return "it takes nothing more: its output does not drain";
      return "sending failed: " + system();
    case LinkStep::Read: return "reading failed: " + system();
  }
  return system();
}

}  // namespace

const LinkError& LastLinkError() { return Last(); }

void RecordLinkError(LinkStep step, int error, const std::string& path) {
  Last() = LinkError{step, error, path, 0, {}};
  ++g_recorded;
}

std::uint64_t LinkErrorsRecorded() { return g_recorded; }

void FindPortHolder(dev_t device) {
  std::error_code error;
  const pid_t self = ::getpid();
  for (std::filesystem::directory_iterator proc("/proc", error), end; !error && proc != end;
       proc.increment(error)) {
    const std::string pidText = proc->path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid == self) continue;
    std::error_code fdError;
    for (std::filesystem::directory_iterator fd(proc->path() / "fd", fdError), fdEnd;
         !fdError && fd != fdEnd; fd.increment(fdError)) {
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
        Last().holder = pid;
        std::ifstream(proc->path() / "comm") >> Last().holderName;
        return;
      }
    }
  }
}

void ClearLinkError() { Last() = LinkError{}; }

std::string DescribePort(std::string_view portName, const std::string& path) {
  std::string text(portName);
  if (!path.empty()) text += " (" + ResolvedPath(path) + ")";
  return text;
}

std::string DescribeLinkError(std::string_view portName, const LinkError& error) {
  return DescribePort(portName, error.path) + ": " + Reason(error);
}

std::string UserPortName(std::string_view deviceName) {
  const std::optional<int> number = ParsePortNumber(deviceName);
  return number ? "COM" + std::to_string(*number) : std::string(deviceName);
}

}  // namespace relay
