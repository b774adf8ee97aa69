// A board linked into the ports directory while the panel runs: the time
// until its entry is in the port list (the watcher's event, the settling
// time, and the probe with its 20 ms read), over a number of boards.
//
// usage: hotplug_bench [boards]
#include "Unit1.h"
#include "pty_pair.h"
#include "relay_panel_application.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
  const int boards = argc > 1 ? std::stoi(argv[1]) : 10;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  relaytest::TempPortsDir ports;
  RelayPanelApplication application(argc, argv);
  TForm1 form;
  std::vector<std::unique_ptr<relaytest::PtyPair>> added;
  std::vector<double> times;
  for (int n = 2; n < 2 + boards; ++n) {
    added.push_back(std::make_unique<relaytest::PtyPair>());
    const int before = form.ComboBox2->count();
    QElapsedTimer clock;
    clock.start();
    ports.Link(n, added.back()->SlavePath());
    while (form.ComboBox2->count() == before && clock.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  std::printf("a board linked in, to its entry in the list: median %.1f ms   max %.1f ms (%d boards)\n",
              times[times.size() / 2], times.back(), boards);
  return 0;
}
