/*
 * Builds the hub from the options, with a worker for each board and a front end for each service
 * asked for, and runs it until a signal or a failed wait. The signal and wake-up descriptors come
 * first, then the boards, then the front ends, of which the later ones use the earlier: the
 * metrics read the history, and the web servers call both. The hub owns the front ends, so the
 * links between them are plain pointers taken before the move. A setting that cannot be used
 * returns before hub.Start; from there on each way out passes hub.Stop.
 */
#include "serve.h"

#include "ending_signals.h"
#include "failsafe_front_end.h"
#include "history_front_end.h"
#include "hub.h"
#include "journal_record.h"
#include "local_socket.h"
#include "log.h"
#include "metrics_front_end.h"
#include "mqtt_front_end.h"
#include "schedule_front_end.h"
#include "unique_fd.h"
#include "web_front_end.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace serve {
namespace {

// Each of the web servers' connections is a descriptor, beside the boards',
// the broker's and the history's; the usual soft limit (1024, as systemd
// sets it) would run out before the servers' own limit. Raised as far as
// the hard limit allows.
void RaiseDescriptorLimit() {
  constexpr rlim_t kWanted = 4096;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kWanted) return;
  // A hard limit of 2048 gives 2048, and one of 524288 gives 4096. If the call fails, serve goes
  // on with the limit it had.
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int Serve(const ServeOptions& options) {
  SetLogOutput(options.logLevel, StderrIsJournal());
  RaiseDescriptorLimit();
  const sigset_t ending = relay::EndingSignals();
  const relay::UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  // Declared before the hub, and so closed after it is destroyed: the hub holds just the
  // descriptor's number. The web front end is given the same one.
  const relay::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals.valid() || !wake.valid()) {
    LogServe(Level::Error, std::string("cannot wait for signals: ") + std::strerror(errno));
    return 1;
  }
  Hub hub(wake.get());
  for (const BoardOption& board : options.boards) {
    hub.AddBoard({board.name, board.port, board.restore, board.settings, options.pollSeconds});
  }
  // First, so that its totals are there for the metrics.
  HistoryFrontEnd* history = nullptr;
  if (!options.history.empty()) {
    auto front = std::make_unique<HistoryFrontEnd>(options.history, options.historyDays);
    // Taken before the move, which leaves the object where it is. It stays null with the history
    // turned off, and the uses below check for that.
    history = front.get();
    hub.AddFrontEnd(std::move(front));
  }
  hub.AddFrontEnd(std::make_unique<ScheduleFrontEnd>(options.configFile, options.location));
  // A board has settings only when the configuration names it, hence the test before the failsafe.
  const bool failsafes = std::any_of(options.boards.begin(), options.boards.end(), [](const BoardOption& board) {
    return board.settings && board.settings->failsafe;
  });
  if (failsafes) hub.AddFrontEnd(std::make_unique<FailsafeFrontEnd>());
  std::string error;
  if (options.broker) {
    std::optional<std::string> password = mqtt::BrokerPassword(options, error);
    if (!password) {
      LogServe(Level::Error, error);
      return 3;
    }
    std::vector<mqtt::DeviceDescription> devices;
    if (!options.discovery.empty()) {
      auto described = mqtt::DescribeDevices(options, error);
      if (!described) {
        LogServe(Level::Error, error);
        return 2;
      }
      devices = std::move(*described);
    }
    hub.AddFrontEnd(std::make_unique<mqtt::MqttFrontEnd>(options, std::move(*password), std::move(devices)));
  }
  std::vector<web::WebServerSettings> servers;
  if (options.http) {
    std::optional<web::WebServerSettings> settings = web::WebSettings(options, error);
    if (!settings) {
      LogServe(Level::Error, error);
      return 3;
    }
    servers.push_back(std::move(*settings));
  }
  // Claimed before anything else starts: a second serve on the same path
  // ends here, before it touches a board's port.
  std::unique_ptr<web::LocalSocket> local;
  if (!options.socket.empty()) {
    web::LocalSocket::Outcome outcome;
    local = web::LocalSocket::Listen(options.socket, outcome, error);
    // A path in use ends serve even when it is the default one. Other failures end it only if
    // --socket was given; with the default path they cost a warning, and serve goes on without the
    // socket.
    if (outcome == web::LocalSocket::Outcome::InUse) {
      LogServe(Level::Error, error + " (give another --socket, or --socket none)");
      return 2;
    }
    if (!local && options.socketGiven) {
      LogServe(Level::Error, error);
      return 3;
    }
    if (!local) {
      LogServe(Level::Warning, "warning: " + error + "; serving without the local socket (--socket PATH puts it elsewhere)");
    } else {
      LogServe(Level::Notice, "the local socket at " + options.socket + " (relayctl and the panel on this machine)");
      web::WebServerSettings settings;
      // The server takes over the descriptor, while local itself lives until Serve returns.
      settings.localSocket = local->TakeDescriptor();
      servers.push_back(std::move(settings));
    }
  }
  // The metrics are reached through the web servers alone, so without a server neither front end
  // is made. The local socket counts as a server here.
  if (!servers.empty()) {
    auto metrics = std::make_unique<metrics::MetricsFrontEnd>(history);
    for (web::WebServerSettings& settings : servers) {
      // Captures the plain pointer, which stays good after the move into the hub below; capturing
      // the unique_ptr by reference would leave it empty by the time of a request.
      settings.metrics = [scrape = metrics.get()] { return scrape->Text(); };
      settings.historyFile = options.history;
      if (history != nullptr) {
        settings.historyWritten = [history](std::chrono::milliseconds patience) { history->AwaitWritten(patience); };
      }
    }
    hub.AddFrontEnd(std::move(metrics));
    hub.AddFrontEnd(std::make_unique<web::WebFrontEnd>(std::move(servers), wake.get()));
  }
  if (!hub.Start(error)) {
    LogServe(Level::Error, error);
    hub.Stop();
    return 3;
  }
  const bool ran = hub.Run(signals.get());
  // Kept before Stop, whose own system calls may overwrite errno.
  const int why = errno;
  hub.Stop();
  if (!ran) {
    LogServe(Level::Error, std::string("cannot wait for the boards and the broker: ") + std::strerror(why));
    return 1;
  }
  return 0;
}

}  // namespace serve
