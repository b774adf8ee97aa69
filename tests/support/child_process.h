// A program of ours started by a test, with extra environment variables; it is
// killed if the test ends before it does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relaytest {

struct ChildIo {
  bool stdinPipe = false;   // the child's standard input is a pipe we hold
  std::string stdoutPath;   // the child's standard output goes to this file
  bool stdinNull = false;   // the child's standard input is /dev/null
  std::string stderrPath;   // the child's standard error goes to this file
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment,
               const ChildIo& io = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  // Closes our end of the child's standard input.
  void CloseStdin();
  // The exit status once the process has ended within `patience` (a signal
  // gives 128 + its number), or nothing.
  std::optional<int> WaitForExit(std::chrono::milliseconds patience);
  // The same without a bound, and without WaitForExit's 10 ms steps (for
  // timing a process).
  int WaitUntilExit();

 private:
  pid_t pid_ = -1;
  int stdinWriter_ = -1;
  std::optional<int> status_;
};

// The whole text of a file ("" when it cannot be read): a child's output.
std::string FileText(const std::string& path);

// A program run to its end.
struct Finished {
  int exitCode;  // as WaitForExit gives it; -1 when it had not ended in time
  std::string out;
  std::string err;
};
// Runs `argv` with standard input /dev/null and its output in the files
// `folder`/out and `folder`/err, waits at most `patience` for it to end, and
// reads its output.
Finished RunToEnd(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment,
                  const std::string& folder, std::chrono::milliseconds patience);

// Waits until `path` exists (as anything, a dangling link too). False after
// `patience`.
bool WaitForPath(const std::string& path, std::chrono::milliseconds patience);

// Another program holding `path` with flock: one process (no child left to
// outlive the test) that opens it, locks it and sleeps. Constructed, the lock
// is held.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path);

 private:
  ChildProcess process_;
};

// The environment that preloads `library` (one of the shims here) into a child;
// a sanitizer runtime is told to allow a preload before it.
inline std::vector<std::pair<std::string, std::string>> Preloaded(const std::string& library) {
  return {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

}  // namespace relaytest
