/*
 * Keeps the platform choice in one pointer, looked up afresh on each call.
 */
#include "serial_platform.h"

namespace relay {
namespace {
SerialPlatform* g_platform = nullptr;
}  // namespace

SerialPlatform& Platform() { return g_platform != nullptr ? *g_platform : SystemPlatform(); }

SerialPlatform* SetPlatform(SerialPlatform* platform) {
  // Taken before the swap; never null, even if none was set.
  SerialPlatform* previous = &Platform();
  g_platform = platform;
  return previous;
}

}  // namespace relay
