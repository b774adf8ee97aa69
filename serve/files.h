// Files and names the front-ends read at their start: passwords,
// certificates, this machine's name.
#pragma once

#include <optional>
#include <string>

namespace serve {

// The whole of `path`, or its first line without its line end (LF or CR LF:
// a file written on Windows); nothing when it cannot be read.
std::optional<std::string> FileText(const std::string& path, bool firstLine);

// A secret's file that every user of the machine may read: said, as it
// should be mended (the service goes on: the file may be meant so).
void WarnIfOthersRead(const std::string& path);

// This machine's name; "localhost" when it has none.
std::string Hostname();

}  // namespace serve
