// Bind mounts for tests that must put a stand-in where a system device is
// (a decoy pseudo-terminal over /dev/ttyS0, say). They are made in a private
// mount namespace of the test process, so nothing outside it ever sees them;
// they need root, and a test without it skips.
#pragma once

#include <string>

namespace relaytest {

// Moves this process into a mount namespace of its own, with every mount
// private, once. False when that is not possible (not root).
bool EnterPrivateMountNamespace();

// `source` mounted over `target` for the object's life.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

}  // namespace relaytest
