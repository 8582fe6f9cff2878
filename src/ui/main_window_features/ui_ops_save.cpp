// Save path operations of the form; their bodies come with the save path.

#include "ui/main_window_features/ui_ops_save.hpp"

#include "ui/main_window.hpp"

namespace ui {

void handle_esc_key(MainWindow&, QKeyEvent*) {}

}  // namespace ui
