/*
 * Sends error text to a replaceable display, or to a message box while none is set; exceptions
 * escaping a guarded step take the same path.
 */
#include "error_display.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <utility>

namespace {
ErrorDisplay& CurrentDisplay() {
  // Built on first use, and empty until SetErrorDisplay fills it.
  static ErrorDisplay display;
  return display;
}
}  // namespace

void ShowErrorMessage(const QString& message) {
  if (const ErrorDisplay& display = CurrentDisplay()) {
    display(message);
    return;
  }
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), message);
}

ErrorDisplay SetErrorDisplay(ErrorDisplay display) {
  // Passing the returned display back in later restores it.
  return std::exchange(CurrentDisplay(), std::move(display));
}

void RunShowingExceptions(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    ShowErrorMessage(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ShowErrorMessage(QStringLiteral("Unknown error"));
  }
}
