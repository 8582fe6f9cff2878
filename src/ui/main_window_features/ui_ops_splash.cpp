// Start-up splash and deferred data load; their bodies come with the splash.

#include "ui/main_window_features/ui_ops_splash.hpp"

#include "ui/main_window.hpp"

namespace ui {

void exibir_splash_screen(MainWindow&) {}
void initialize_data(MainWindow&) {}

}  // namespace ui
