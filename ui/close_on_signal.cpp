/*
 * Turns an ending signal into an ordinary window close: a notifier on the event loop wakes when
 * the signal descriptor becomes readable, and its handler closes the window.
 */
#include "close_on_signal.h"

#include "ending_signals.h"

#include <QSocketNotifier>
#include <QWidget>

#include <unistd.h>

void CatchTerminationSignals() { relay::CatchEndingSignals(); }

bool TerminationRequested() { return relay::EndingSignalCaught(); }

void CloseOnTerminationSignals(QWidget& window) {
  CatchTerminationSignals();
  const int descriptor = relay::EndingSignalDescriptor();
  if (descriptor < 0) return;
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, descriptor] {
    char scrap[16];
    // Drained first, because the notifier fires again while unread bytes remain.
    while (::read(descriptor, scrap, sizeof scrap) > 0) {
    }
    window.close();
  });
}
