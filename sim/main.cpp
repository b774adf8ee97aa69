// relayboard-sim: a 16-channel relay board on a pseudo-terminal.
//
// The board side is the master; the slave is the port a panel opens (by its
// path, or through --link, for example as <ports dir>/com1). One poll loop
// does everything, so a query is answered as soon as its last byte arrives,
// whatever else the board is doing. The board keeps a descriptor of the slave
// open itself: without one, the master reports a hang-up between two opens of
// the port and a loop on it would spin.
#include "board_model.h"
#include "ending_signals.h"
#include "sim_options.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using relay::UniqueFd;


std::string WallClock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(ms));
  return text;
}

struct PseudoTerminal {
  UniqueFd master;
  UniqueFd slave;  // held open by the board itself, see above
  std::string slavePath;
};

bool OpenPseudoTerminal(PseudoTerminal& pty) {
  pty.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master.valid() || ::grantpt(pty.master.get()) != 0 ||
      ::unlockpt(pty.master.get()) != 0) {
    return false;
  }
  char name[128];
  if (::ptsname_r(pty.master.get(), name, sizeof name) != 0) return false;
  pty.slavePath = name;
  pty.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave.valid()) return false;
  termios tio{};
  if (::tcgetattr(pty.slave.get(), &tio) != 0) return false;
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B9600);
  tio.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(pty.slave.get(), TCSANOW, &tio);
  const int flags = ::fcntl(pty.master.get(), F_GETFL);
  return ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

class Simulator {
 public:
  Simulator(const relaysim::SimOptions& options, PseudoTerminal& pty, int faultSignals)
      : options_(options), pty_(pty), faultSignals_(faultSignals), board_(options.initial, options.answer, options.stuck),
        random_(std::random_device{}()) {
    board_.MissQueries(options.miss);
    if (!options.logPath.empty()) {
      log_ = std::fopen(options.logPath.c_str(), "a");
      if (log_ == nullptr) logError_ = errno;
    }
    ScheduleNoise();
  }
  ~Simulator() {
    if (log_ != nullptr) std::fclose(log_);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  bool LogOpen() const { return options_.logPath.empty() || log_ != nullptr; }
  int LogError() const { return logError_; }
  void PrintStates() const {
    std::printf("%s relays %s  on: %s\n", WallClock().c_str(), board_.StatesText().c_str(),
                board_.OnRelaysText().c_str());
    std::fflush(stdout);
  }

  // Runs until a signal, the end of standard input, or a fault.
  int Run() {
    for (;;) {
      std::array<pollfd, 4> fds{{{pty_.master.get(), POLLIN, 0},
                                 {relay::EndingSignalDescriptor(), POLLIN, 0},
                                 {WatchStdin() ? STDIN_FILENO : -1, POLLIN, 0},
                                 {faultSignals_, POLLIN, 0}}};
      const int n = ::poll(fds.data(), fds.size(), TimeoutMs());
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "relayboard-sim: cannot wait for the port: %s\n", std::strerror(errno));
        return 1;
      }
      if (fds[1].revents != 0) return 0;
      if (fds[3].revents & POLLIN) TakeFault();
      if (fds[0].revents & POLLIN) ReceiveFromPanel();
      SendDue();
      if (fds[2].revents != 0 && !StdinStillOpen()) return 0;
    }
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  int TimeoutMs() const {
    std::optional<Clock::time_point> next;
    if (!pending_.empty()) next = pending_.front().due;
    if (options_.noise && (!next || nextNoise_ < *next)) next = nextNoise_;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void ReceiveFromPanel() {
    std::uint8_t buffer[256];
    const ssize_t n = ::read(pty_.master.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    const relaysim::BoardModel::Reaction reaction = board_.Feed(bytes);
    // Answer first: printing may be slow.
    if (!reaction.reply.empty()) {
      pending_.push_back({Clock::now() + std::chrono::milliseconds(options_.delayMs), reaction.reply});
      SendDue();
    }
    LogBytes(bytes);
    for (const std::string& command : reaction.unknown) LogUnknown(command);
    if (reaction.changed) PrintStates();
  }

  // SIGUSR1 starts or ends a stall, SIGUSR2 cuts or restores the power.
  void TakeFault() {
    signalfd_siginfo info{};
    if (::read(faultSignals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    if (info.ssi_signo == SIGUSR1) {
      board_.SetStalled(!board_.Stalled());
      LogEvent(board_.Stalled() ? "stalled: queries go unanswered" : "answers again");
    } else if (info.ssi_signo == SIGUSR2) {
      board_.SetPowered(!board_.Powered(), options_.initial);
      pending_.clear();
      LogEvent(board_.Powered() ? "power back" : "power cut: takes nothing");
      if (board_.Powered()) PrintStates();
    }
  }

  void SendDue() {
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
      Write(pending_.front().bytes);
      pending_.pop_front();
      // A late answer is noted when it leaves, so that a test can wait
      // until it is out rather than guess how long that takes.
      if (options_.delayMs > 0) LogEvent("answered late");
    }
    if (options_.noise && nextNoise_ <= now) {
      std::vector<std::uint8_t> noise(std::uniform_int_distribution<std::size_t>(1, 3)(random_));
      for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(random_() & 0xFF);
      Write(noise);
      ScheduleNoise();
    }
  }

  void ScheduleNoise() {
    nextNoise_ = Clock::now() + std::chrono::milliseconds(
                                    std::uniform_int_distribution<int>(300, 700)(random_));
  }

  // A full input queue on the panel's side drops the bytes, as a line would.
  void Write(const std::vector<std::uint8_t>& bytes) {
    [[maybe_unused]] const ssize_t n = ::write(pty_.master.get(), bytes.data(), bytes.size());
  }

  // "12:00:00.000 30 35 2b 2f 2f  | 05+//": hex, then the same bytes as
  // text with anything unprintable as '.'.
  void LogBytes(std::span<const std::uint8_t> bytes) {
    if (log_ == nullptr) return;
    std::string text;
    std::fprintf(log_, "%s", WallClock().c_str());
    for (const std::uint8_t b : bytes) {
      std::fprintf(log_, " %02x", b);
      text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    }
    std::fprintf(log_, "  | %s\n", text.c_str());
    std::fflush(log_);
  }

  // "12:00:00.000 ! stalled: ...": a fault begun or ended.
  void LogEvent(const char* what) {
    if (log_ == nullptr) return;
    std::fprintf(log_, "%s ! %s\n", WallClock().c_str(), what);
    std::fflush(log_);
  }

  // "12:00:00.000 ! unknown command "x5+"": a command the board does not
  // know, which it skips.
  void LogUnknown(const std::string& command) {
    if (log_ == nullptr) return;
    std::string text;
    for (const char c : command) text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    std::fprintf(log_, "%s ! unknown command \"%s\"\n", WallClock().c_str(), text.c_str());
    std::fflush(log_);
  }

  // Standard input ends the board when it is a pipe or a FIFO (a script
  // that holds it open) or a terminal the board runs in the foreground of.
  // /dev/null, a file, or a terminal it runs in the background of (reading
  // that would stop the job) leave it running until it is signalled.
  static bool WatchStdin() {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) return false;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
  }

  bool StdinStillOpen() {
    char scrap[256];
    const ssize_t n = ::read(STDIN_FILENO, scrap, sizeof scrap);
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
  }

  const relaysim::SimOptions& options_;
  PseudoTerminal& pty_;
  int faultSignals_;
  relaysim::BoardModel board_;
  std::mt19937 random_;
  std::deque<Pending> pending_;
  Clock::time_point nextNoise_;
  std::FILE* log_ = nullptr;
  int logError_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  relaysim::SimOptions options;
  std::string error;
  if (!relaysim::ParseSimOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "relayboard-sim: %s (see relayboard-sim --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(relaysim::kSimUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("relayboard-sim %s\n", RELAYPANEL_VERSION);
    return 0;
  }

  if (!relay::CatchEndingSignals()) {
    std::perror("relayboard-sim: cannot catch signals");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGUSR1);
  sigaddset(&faults, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &faults, nullptr);
  const UniqueFd faultSignals(::signalfd(-1, &faults, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!faultSignals.valid()) {
    std::perror("relayboard-sim: cannot wait for signals");
    return 1;
  }

  PseudoTerminal pty;
  if (!OpenPseudoTerminal(pty)) {
    std::perror("relayboard-sim: cannot make a pseudo-terminal");
    return 1;
  }
  if (!options.linkPath.empty() && ::symlink(pty.slavePath.c_str(), options.linkPath.c_str()) != 0) {
    std::fprintf(stderr, "relayboard-sim: cannot link %s: %s\n", options.linkPath.c_str(),
                 std::strerror(errno));
    return 1;
  }

  int status = 1;
  {
    Simulator simulator(options, pty, faultSignals.get());
    if (!simulator.LogOpen()) {
      std::fprintf(stderr, "relayboard-sim: cannot open log %s: %s\n", options.logPath.c_str(),
                   std::strerror(simulator.LogError()));
    } else {
      if (options.linkPath.empty()) {
        std::printf("%s\n", pty.slavePath.c_str());
      } else {
        std::printf("%s -> %s\n", options.linkPath.c_str(), pty.slavePath.c_str());
      }
      simulator.PrintStates();
      status = simulator.Run();
    }
  }

  // Remove the link only while it is still ours.
  if (!options.linkPath.empty()) {
    char target[256] = {};
    const ssize_t n = ::readlink(options.linkPath.c_str(), target, sizeof target - 1);
    if (n > 0 && pty.slavePath == std::string(target, static_cast<std::size_t>(n))) {
      ::unlink(options.linkPath.c_str());
    }
  }
  return status;
}
