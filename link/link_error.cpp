/*
 * Keeps the last failure in process-wide state and puts failures into words. RecordLinkError
 * replaces the whole record and raises a counter; FindPortHolder then adds the holder, so it has
 * to run after the recording, which resets the holder fields. DescribeLinkError reads only the
 * record it is given, joining the port's description to the reason for the failed step.
 */
#include "link_error.h"

#include "link_error_system.h"
#include "port_names.h"

namespace relay {
namespace {

LinkError& Last() {
  static LinkError error;
  return error;
}

// ClearLinkError leaves this count alone, so comparing it before and after an operation still
// works when a clear falls in between.
std::uint64_t g_recorded = 0;

std::string Reason(const LinkError& e) {
  // The system's words where it gave a reason.
  const auto system = [&] { return e.error != 0 ? SystemErrorText(e.error) : "no reason given"; };
  // Code 0 means the system gave no reason; it counts as Other and so gets the general wording.
  const SystemErrorKind kind = e.error != 0 ? KindOfSystemError(e.error) : SystemErrorKind::Other;
  switch (e.step) {
    case LinkStep::None: return "no failure";
    case LinkStep::Map: return "no such port";
    case LinkStep::NotASerialPort: return "not a serial port";
    case LinkStep::Reserved: return "a system console or terminal, never used as a port";
    case LinkStep::Exclusive:
    case LinkStep::Lock: {
      std::string text = "in use by another program";
      // With holder 412 named "panel" the text ends in "(process 412, panel)"; without a name only
      // the number is shown.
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
      if (kind == SystemErrorKind::Missing) return "no such port";
      if (kind == SystemErrorKind::Denied) return DeniedText();
      if (kind == SystemErrorKind::Busy) return "in use by another program";
      return (e.step == LinkStep::Stat ? "cannot look at it: " : "cannot open it: ") + system();
    case LinkStep::Settings: return "its settings cannot be changed: " + system();
    case LinkStep::LineSettings: return "its line settings cannot be set: " + system();
    case LinkStep::Write:
      if (kind == SystemErrorKind::TimedOut) return "it takes nothing more: its output does not drain";
      return "sending failed: " + system();
    case LinkStep::Read: return "reading failed: " + system();
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return system();
}

}  // namespace

// The reference is to the live record, which the next failure or clear overwrites; copy it to keep
// it.
const LinkError& LastLinkError() { return Last(); }

void RecordLinkError(LinkStep step, int error, const std::string& path) {
  Last() = LinkError{step, error, path, 0, {}};
  ++g_recorded;
}

std::uint64_t LinkErrorsRecorded() { return g_recorded; }

void FindPortHolder(dev_t device) {
  const PortHolder holder = FindHolderOf(device);
  // When no holder is found this stores 0 and an empty name, and Reason then leaves the brackets
  // out.
  Last().holder = holder.pid;
  Last().holderName = holder.name;
}

void ClearLinkError() { Last() = LinkError{}; }

std::string DescribePort(std::string_view portName, const std::string& path) {
  std::string text(portName);
  if (!path.empty() && !ParsePortNumber(path)) text += " (" + ResolvedPath(path) + ")";
  return text;
}

std::string DescribeLinkError(std::string_view portName, const LinkError& error) {
  return DescribePort(portName, error.path) + ": " + Reason(error);
}

std::string UserPortName(std::string_view deviceName) {
  const std::optional<int> number = ParsePortNumber(deviceName);
  // Rebuilding the name from its number gives one spelling: "com7" becomes "COM7".
  return number ? "COM" + std::to_string(*number) : std::string(deviceName);
}

}  // namespace relay
