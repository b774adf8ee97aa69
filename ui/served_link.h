// The board at the selected port when a relayctl serve holds it: shown and
// switched through the service's local socket. The event stream and the
// commands each run on a thread of their own, so that the window never waits
// for the service; what they bring is handed to the window's thread.
#pragma once

#include "find_server.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The relayctl serve named on the panel's command line (--server URL), whose
// boards the port list offers; nothing for none.
void SetRemoteServer(const std::string& url);
const std::optional<client::ServerAddress>& RemoteServer();
// "pi.lan" of "https://pi.lan:8443".
std::string HostOf(const std::string& url);

class ServedLink : public QObject {
 public:
  struct Callbacks {
    // Every state event of the board: its states as the service verified
    // them, or it lost (available false, with its problem).
    std::function<void(const client::ServedBoard& board)> changed;
    // A press the service did not carry out as asked: why.
    std::function<void(const std::string& why)> notDone;
    // The event stream ended: the service stopped (or cannot be reached).
    std::function<void()> stopped;
  };

  // A local serve that holds the very device `port` ("COM1", or a device
  // path) leads to for this user (client::IsWanted, ServerChoice::Found):
  // found on the window's thread (a local socket; each request waits 500 ms
  // at most), then followed from threads of its own. Nothing when no serve
  // here holds that device, or the port leads to none.
  static std::unique_ptr<ServedLink> Find(const std::string& port, Callbacks callbacks, QObject* parent);
  // The board `name` of the serve at `address` (another machine's): nothing
  // is asked on the window's thread; its port and device are known from its
  // first event.
  static std::unique_ptr<ServedLink> Remote(const client::ServerAddress& address, const std::string& name,
                                            Callbacks callbacks, QObject* parent);
  // The ports here (COM numbers) whose devices a local serve holds: a scan
  // finds them in use, yet they are the user's to reach through it. Asked
  // on the window's thread (a local socket; 500 ms at most each).
  static std::vector<int> ServedPortsHere();
  // The boards of the serve at `address`, asked on a thread of its own and
  // handed to `done` on `context`'s thread (not when `context` is gone by
  // then); an error in words when it cannot be asked.
  static void ListBoards(const client::ServerAddress& address, QObject* context,
                         std::function<void(const std::vector<client::ServedBoard>&, const std::string& error)> done);
  ~ServedLink() override;

  // Relay 1-16 on or off, or 0 for all sixteen: handed to the command thread.
  void Switch(int relay, bool on);
  // The service's scene of that name, in turn with the switches.
  void Scene(const std::string& name);

  const std::string& Server() const { return address_.Shown(); }
  bool IsRemote() const { return address_.socket.empty(); }
  long ServerPid() const { return pid_; }
  // The board as it was found.
  const client::ServedBoard& Found() const { return found_; }

 private:
  ServedLink(client::ServerAddress address, long pid, client::ServedBoard board, Callbacks callbacks,
             QObject* parent);
  void FollowEvents();
  void CarryOutCommands();
  // Runs `work` on the window's thread, unless this is gone by then.
  void OnWindowThread(std::function<void()> work);

  client::ServerAddress address_;
  long pid_ = 0;  // 0 when not known
  client::ServedBoard found_;
  Callbacks callbacks_;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  std::condition_variable commandsWaiting_;
  struct Press {
    int relay = 0;  // 0: all sixteen
    bool on = false;
    std::string scene;  // a scene instead, when not ""
  };
  std::deque<Press> commands_;
  std::thread events_;
  std::thread commands_thread_;
};
