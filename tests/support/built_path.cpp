/*
 * Resolves paths against the running executable's folder, read once from /proc/self/exe and then
 * kept.
 */
#include "built_path.h"

#include <filesystem>

namespace relaytest {

std::string BuiltPath(const char* relative) {
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (folder / relative).lexically_normal().string();
}

}  // namespace relaytest
