#pragma once
// Start-up: the splash card shown while the window is fitted behind it, and the
// deferred data load that runs once the event loop turns.

namespace ui {

class MainWindow;

void exibir_splash_screen(MainWindow& w);
void initialize_data(MainWindow& w);

}  // namespace ui
