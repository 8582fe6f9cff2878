// Fixed buttons and model shortcuts; their bodies come with the model shortcuts.

#include "ui/main_window_features/ui_ops_atalhos.hpp"

#include "ui/main_window.hpp"

namespace ui {

void rebuild_fixed_buttons(MainWindow&) {}
void montar_atalhos_modelos(MainWindow&) {}

}  // namespace ui
