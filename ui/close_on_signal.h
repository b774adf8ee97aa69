// SIGINT and SIGTERM close the window the normal way (its close handler gives
// the port back), so that Ctrl+C in a terminal or a service manager's stop
// never leaves a port held or at the panel's time-outs.
#pragma once

class QWidget;

// Catches the signals from now on; one that comes before a window is named
// waits for it. Call it first thing, before the window's start-up runs.
void CatchTerminationSignals();
// From the event loop on, a caught signal closes `window`.
void CloseOnTerminationSignals(QWidget& window);
