// Start-up to the first shown window, and peak memory, for one run.
//
// usage: startup_bench bare|panel
//   bare   a plain window built from the panel's design file, no handlers
//   panel  the panel itself: scan, COM1, start-up query
// Prints "<mode> <ms to first paint> <peak RSS KiB>". The clock starts at
// main(), after the dynamic loader; both modes pay the same before that.
#include "Unit1.h"
#include "peak_memory.h"
#include "relay_panel_application.h"

#include <QElapsedTimer>
#include <QEvent>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

class FirstPaint final : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  QElapsedTimer clock;
  clock.start();
  const bool panel = argc > 1 && std::strcmp(argv[1], "panel") == 0;
  RelayPanelApplication application(argc, argv);

  std::unique_ptr<QWidget> window;
  Ui::TForm1 bareDesign;
  if (panel) {
    window = std::make_unique<TForm1>();
  } else {
    window = std::make_unique<QWidget>();
    bareDesign.setupUi(window.get());
  }
  FirstPaint firstPaint;
  window->installEventFilter(&firstPaint);
  window->show();
  while (!firstPaint.painted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  std::printf("%s %.2f %ld\n", panel ? "panel" : "bare", ms, relaybench::PeakKiB("self"));
  window->close();
  return 0;
}
