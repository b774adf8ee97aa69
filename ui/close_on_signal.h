// SIGINT, SIGTERM, SIGHUP and SIGQUIT close the window the normal way (its
// close handler gives the port back), so that Ctrl+C in a terminal, a closed
// terminal, or a service manager's stop never leaves a port held or at the
// panel's time-outs.
#pragma once

class QWidget;

// Catches the signals from now on; one that comes before a window is named
// waits for it. Call it first thing, before the window's start-up runs.
void CatchTerminationSignals();
// Whether one of those signals has come. Safe to ask at any time; the port
// scan asks it between two ports, so that a long scan ends early.
bool TerminationRequested();
// From the event loop on, a caught signal closes `window`.
void CloseOnTerminationSignals(QWidget& window);
