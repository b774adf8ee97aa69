#include "mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace relaytest {

bool EnterPrivateMountNamespace() {
  static const bool entered = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    const auto makePrivate = [](const char* path) {
      return ::mount(nullptr, path, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    };
    // In a chroot / is no mount point; the devices we stand in for live
    // under /dev and /sys.
    return makePrivate("/") || (makePrivate("/dev") && makePrivate("/sys"));
  }();
  return entered;
}

BindMount::BindMount(const std::string& source, const std::string& target) : target_(target) {
  mounted_ = EnterPrivateMountNamespace() &&
             ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace relaytest
