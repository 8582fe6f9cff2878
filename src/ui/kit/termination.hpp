#pragma once
// A termination request of the session (SIGTERM, or Ctrl+C in a terminal)
// closes a window like its close box, so what the window does on close (the
// main window writes the saves still queued; the start-up's pairing window
// cancels) happens before the program ends.

class QWidget;

namespace ui {

// From now on SIGTERM and SIGINT close `target` (on the UI thread). A later call
// routes them to its own target; requests that come when the target is gone
// are dropped. Does nothing on Windows.
void route_termination_to_close(QWidget* target);

}  // namespace ui
