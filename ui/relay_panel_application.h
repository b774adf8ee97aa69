// The application object: a QApplication that shows an exception escaping an
// event handler in the standard error display and lets the event loop go on.
#pragma once

#include <QApplication>

class RelayPanelApplication final : public QApplication {
 public:
  RelayPanelApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};
