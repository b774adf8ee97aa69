// relaypanel: a control panel for a 16-channel serial relay board.
#include "Unit1.h"
#include "close_on_signal.h"
#include "error_display.h"
#include "relay_panel_application.h"
#include "serial_link.h"

#include <cstdlib>
#include <exception>

namespace {
// The port goes back to how we found it on every ending that still runs
// code: exit() (which Qt calls when the X server or the Wayland compositor
// goes away) and an exception that nothing caught.
void GiveThePortBackOnEveryEnding() {
  relay::Platform();  // the platform must outlive the exit handler below
  std::atexit([] { relay::ReleaseHeldPort(); });
  std::set_terminate([] {
    relay::ReleaseHeldPort();
    std::abort();
  });
}
}  // namespace

int main(int argc, char* argv[]) {
  CatchTerminationSignals();
  GiveThePortBackOnEveryEnding();
  RelayPanelApplication application(argc, argv);
  RunShowingExceptions([] {
    TForm1 form;
    CloseOnTerminationSignals(form);
    // A signal during start-up: the window is never shown, the port is given
    // back at once.
    if (TerminationRequested()) {
      form.close();
      return;
    }
    form.show();
    QApplication::exec();
  });
  relay::ReleaseHeldPort();
  return 0;
}
