/*
 * Runs the board simulator as a child process and learns what the board received by reading the
 * log that process writes. Each query parses the whole log afresh, and the waiting ones repeat
 * this every 10 ms until the text fits or 1000 tries are over. The log belongs to the COM number
 * rather than to the process, so the text goes on growing across Unplug and PlugIn.
 */
#include "sim_board.h"

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

namespace relaytest {

using namespace std::chrono_literals;

SimBoard::SimBoard(const std::string& sim, const TempPortsDir& ports, int n,
                   const std::vector<std::string>& options)
    : sim_(sim),
      link_(ports.Ports() + "/com" + std::to_string(n)),
      log_(ports.Root() + "/com" + std::to_string(n) + ".log"),
      options_(options) {
  PlugIn();
}

void SimBoard::PlugIn() {
  std::vector<std::string> argv{sim_, "--link", link_, "--log", log_};
  argv.insert(argv.end(), options_.begin(), options_.end());
  ChildIo io;
  io.stdinNull = true;
  io.stdoutPath = log_ + ".states";  // its state lines, kept out of the way
  process_ = std::make_unique<ChildProcess>(argv, std::vector<std::pair<std::string, std::string>>{}, io);
  // Real-time priority where we may give it (root): the board answers within
  // the 20 ms read window on a busy machine, as a real board does.
  const sched_param priority{10};
  ::sched_setscheduler(process_->Pid(), SCHED_FIFO, &priority);
  WaitForPath(link_, 30s);
}

void SimBoard::Unplug() {
  process_.reset();  // killed: its terminal's master closes
  // A link that is already gone is no error here.
  std::filesystem::remove(link_);
}

bool SimBoard::Fault(int signal) {
  const auto marks = [this] {
    std::ifstream in(log_);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      count += line.find(" ! stalled") != std::string::npos || line.find(" ! answers again") != std::string::npos ||
               line.find(" ! power") != std::string::npos;
    }
    return count;
  };
  // Counted before the signal is sent, since the log may hold older notes and a quick new one
  // would otherwise be taken for one of them.
  const int before = marks();
  process_->Signal(signal);
  for (int i = 0; i < 1000; ++i) {
    if (marks() > before) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string SimBoard::Device() const { return std::filesystem::read_symlink(link_).string(); }

namespace {
// A log line is a time, then bytes in hex up to a "|" or "!". With notes, "7 30 35 2b ! stalled"
// gives "05+[stalled]"; without them, "05+".
std::string ReadLog(const std::string& log, bool notes) {
  std::ifstream in(log);
  std::string got;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, hex;
    fields >> time;
    while (fields >> hex && hex != "|" && hex != "!") {
      got.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    }
    if (notes && hex == "!") {
      std::string note;
      std::getline(fields >> std::ws, note);
      got += "[" + note + "]";
    }
  }
  return got;
}
}  // namespace

std::string SimBoard::ReceivedNow() const { return ReadLog(log_, false); }

std::string SimBoard::ReceivedWithNotes() const { return ReadLog(log_, true); }

std::string SimBoard::CommandsNow() const {
  std::string commands = ReceivedNow();
  // The position stays put after an erase, so queries in a row all go: "ask//ask//05+//" becomes
  // "05+//".
  for (std::size_t at = 0; (at = commands.find("ask//", at)) != std::string::npos;) commands.erase(at, 5);
  return commands;
}

namespace {
// What `read` gives once it is `expected`, or after 10 s.
template <typename Read>
std::string Awaited(Read read, const std::string& expected) {
  // The last text read is returned even when time runs out, so a failed comparison shows what did
  // come.
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    got = read();
    if (got == expected) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}
}  // namespace

std::string SimBoard::Commands(const std::string& expected) const {
  return Awaited([this] { return CommandsNow(); }, expected);
}

bool SameButQueriesAskedAgain(const std::string& got, const std::string& expected) {
  constexpr std::string_view kQuery = "ask//";
  // Both positions advance only over matched text, so they never pass the end, where compare would
  // throw.
  const auto queryAt = [&](const std::string& text, std::size_t at) { return text.compare(at, kQuery.size(), kQuery) == 0; };
  std::size_t g = 0;
  for (std::size_t e = 0; e < expected.size();) {
    if (!queryAt(expected, e)) {
      if (g >= got.size() || got[g] != expected[e]) return false;
      ++g;
      ++e;
      continue;
    }
    // For "ask//03+//", a got of "ask//ask//03+//" passes, but "ask//03+//03+//" fails: commands
    // may not repeat.
    if (!queryAt(got, g)) return false;
    g += kQuery.size();
    e += kQuery.size();
    // Asked again, unless `expected` asks again itself.
    while (!queryAt(expected, e) && queryAt(got, g)) g += kQuery.size();
  }
  // Anything left over in got is an extra byte, so the two differ.
  return g == got.size();
}

std::string SimBoard::ReceivedNow(const std::string& expected) const {
  const std::string got = ReceivedNow();
  // Giving back expected itself lets a test compare with plain equality, while a real difference
  // shows the true bytes.
  return SameButQueriesAskedAgain(got, expected) ? expected : got;
}

std::string SimBoard::Received(const std::string& expected) const {
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    got = ReceivedNow();
    if (SameButQueriesAskedAgain(got, expected)) return expected;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

}  // namespace relaytest
