/*
 * Wraps each event delivery in RunShowingExceptions; when a handler throws, the assignment is
 * skipped and notify returns false.
 */
#include "relay_panel_application.h"

#include "error_display.h"

RelayPanelApplication::RelayPanelApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("relaypanel"));
}

bool RelayPanelApplication::notify(QObject* receiver, QEvent* event) {
  bool handled = false;
  RunShowingExceptions([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}
