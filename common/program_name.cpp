/*
 * Gives the running program's short name: on Windows from the executable's path, worked out once
 * and kept in a static, elsewhere from the C library.
 */
#include "program_name.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <cerrno>
#endif

namespace relay {

#ifdef _WIN32
const char* ProgramName() {
  static const std::string name = [] {
    char path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path, length);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so nothing is erased.
    text.erase(0, text.find_last_of("\\/") + 1);
    if (text.size() > 4 && _stricmp(text.c_str() + text.size() - 4, ".exe") == 0) text.resize(text.size() - 4);
    return text.empty() ? std::string("relayctl") : text;
  }();
  return name.c_str();
}
#else
const char* ProgramName() { return program_invocation_short_name; }
#endif

}  // namespace relay
