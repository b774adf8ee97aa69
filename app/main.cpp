// relaypanel: a control panel for a 16-channel serial relay board.
#include "Unit1.h"
#include "close_on_signal.h"
#include "command_line.h"
#include "error_display.h"
#include "relay_panel_application.h"
#include "serial_link.h"
#ifdef RELAYPANEL_SERVED_BOARDS
#include "served_link.h"
#endif

#include <cstdio>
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
  // Help, version and a wrong command line touch no window and no port.
  const CommandLine line = ParseCommandLine(argc, argv);
  if (line.action == CommandLine::Action::Exit) {
    std::fputs(line.out.c_str(), stdout);
    std::fputs(line.err.c_str(), stderr);
    return line.exitCode;
  }
  if (!DisplayUsable()) {
    std::fputs(kNoDisplay, stderr);
    return 1;
  }
#ifdef RELAYPANEL_SERVED_BOARDS
  if (!line.server.empty()) SetRemoteServer(line.server);
#endif
  CatchTerminationSignals();
  GiveThePortBackOnEveryEnding();
  RelayPanelApplication application(argc, argv);
  // Desktops match the window to its menu entry by this name.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.relaypanel.RelayPanel"));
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
