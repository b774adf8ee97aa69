/*
 * Starts programs with posix_spawn, collects their exit status and lets tests wait for paths and
 * locks. The ChildProcess constructor spawns, and whichever wait reaps the child stores the result
 * in status_. That stored value answers later waits and tells the destructor that nothing is left
 * to kill. RunToEnd builds on this, sending output to files that it reads once the child object is
 * gone.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace relaytest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const ChildIo& io) {
  std::vector<std::string> env;
  // An inherited variable the caller also sets is left out, so the child never sees two entries
  // for one name. Comparing up to and including "=" keeps PATH from matching PATHS=x.
  for (char** e = environ; *e != nullptr; ++e) {
    bool overridden = false;
    for (const auto& [name, value] : environment) {
      if (std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0) overridden = true;
    }
    if (!overridden) env.emplace_back(*e);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Pointers are taken only now that env is complete: growing it later could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (io.stdinPipe) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // The copy made on descriptor 0 survives exec, while both original ends close there through
    // O_CLOEXEC. The child thus holds no writer of its own pipe, and CloseStdin can give it end of
    // file.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    stdinWriter_ = pipeFds[1];
  }
  if (io.stdinNull) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!io.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, io.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!io.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, io.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  // posix_spawn returns its error number, so errno is not used here.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  struct stat st {};
  while (::lstat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The path travels as $0, so the shell does not parse it as script text. Each exec keeps the same
// process, and descriptor 3 carries the lock into sleep.
FlockHolder::FlockHolder(const std::string& path)
    : process_({"/bin/sh", "-c", "exec 3<\"$0\" && flock -n 3 && exec sleep 60", path}, {}) {
  const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Getting the lock means the child does not hold it yet, so it is given back and tried again
  // until refused, or for about 30 seconds.
  while (probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) == 0) {
    ::flock(probe, LOCK_UN);
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (probe >= 0) ::close(probe);
}

void ChildProcess::CloseStdin() {
  if (stdinWriter_ >= 0) ::close(stdinWriter_);
  stdinWriter_ = -1;
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  // An empty status_ means the child was not reaped; waiting after the kill leaves no zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
}

void ChildProcess::Signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds patience) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::WaitUntilExit() {
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Finished RunToEnd(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment,
                  const std::string& folder, std::chrono::milliseconds patience) {
  ChildIo io;
  io.stdinNull = true;
  io.stdoutPath = folder + "/out";
  io.stderrPath = folder + "/err";
  std::optional<int> status;
  {
    // The inner block ends the child's life before the files are read: one that ran out of
    // patience is killed and reaped by the destructor, so it writes nothing more.
    ChildProcess child(argv, environment, io);
    status = child.WaitForExit(patience);
  }
  return {status.value_or(-1), FileText(io.stdoutPath), FileText(io.stderrPath)};
}

}  // namespace relaytest
