// Where a program or library of this build is, for a test that starts or
// preloads it. The build gives each path relative to the tests' own folder
// (RELAYCTL and the like, see tests/CMakeLists.txt), so that a test's object
// code is the same in every clone of the tree and the compiler cache serves
// the next clone; it is made whole here, against the folder of the running
// test program.
#pragma once

#include <string>

namespace relaytest {

// `relative` ("../relayctl/relayctl") from the running program's folder,
// without "." or ".." left in it.
std::string BuiltPath(const char* relative);

}  // namespace relaytest
