/*
 * Helpers that ask the file system and the machine for small texts, with an answer for the case
 * where there is none.
 */
#include "files.h"

#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace serve {

std::optional<std::string> FileText(const std::string& path, bool firstLine) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  if (firstLine) {
    std::string line;
    // An empty file has no first line and gives nothing, while a file with a blank first line
    // gives "".
    if (!std::getline(file, line)) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WarnIfOthersRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    LogServe(Level::Warning, "warning: every user of this machine can read the password in " + path + " (chmod o-r " +
                                 path + ")");
  }
}

std::string Hostname() {
  char name[256] = {};
  // One byte is held back so that a name cut short still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace serve
