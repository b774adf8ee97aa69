// What the link's failure reasons take from the operating system, beside
// KindOfSystemError and SystemErrorText (link_error.h): one file per system,
// link_error_posix.cpp and link_error_windows.cpp.
#pragma once

#include <sys/types.h>

#include <string>

namespace relay {

// What a person is told about a denied open.
std::string DeniedText();

struct PortHolder {
  pid_t pid = 0;  // 0: none seen
  std::string name;
};
// A process other than this one that has `device` open, as far as the
// system shows.
PortHolder FindHolderOf(dev_t device);

}  // namespace relay
