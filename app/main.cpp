// relaypanel: a control panel for a 16-channel serial relay board.
#include "Unit1.h"
#include "close_on_signal.h"
#include "error_display.h"
#include "relay_panel_application.h"

int main(int argc, char* argv[]) {
  CatchTerminationSignals();
  RelayPanelApplication application(argc, argv);
  RunShowingExceptions([] {
    TForm1 form;
    CloseOnTerminationSignals(form);
    form.show();
    QApplication::exec();
  });
  return 0;
}
