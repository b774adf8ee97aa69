// SIGINT and SIGTERM close the window the normal way (its close handler gives
// the port back), so that Ctrl+C in a terminal or a service manager's stop
// never leaves a port held or at the panel's time-outs.
#pragma once

class QWidget;

void CloseOnTerminationSignals(QWidget& window);
