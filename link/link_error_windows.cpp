// The Windows side of the link's failure reasons: GetLastError()'s meaning
// and words. Windows names no holder of a port.
#include "link_error.h"
#include "link_error_system.h"

#include <windows.h>

namespace relay {

SystemErrorKind KindOfSystemError(int error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST: return SystemErrorKind::Missing;
    // A COM port is opened without sharing: Windows says "access denied"
    // when another program has it open.
    case ERROR_ACCESS_DENIED: return SystemErrorKind::Denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return SystemErrorKind::Busy;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT: return SystemErrorKind::TimedOut;
    default: return SystemErrorKind::Other;
  }
}

std::string SystemErrorText(int error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = length != 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // One line, without the system's closing full stop.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  for (char& c : words) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (words.empty()) words = "system error " + std::to_string(error);
  return words + " (error " + std::to_string(error) + ")";
}

std::string DeniedText() { return "access denied (another program has it open)"; }

PortHolder FindHolderOf(dev_t) { return {}; }

}  // namespace relay
