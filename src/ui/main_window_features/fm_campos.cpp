// Field visibility settings; the body comes with the visibility settings.

#include "ui/main_window_features/fm_campos.hpp"

#include "ui/main_window.hpp"

namespace ui {

void load_visibility_config(MainWindow&) {}

}  // namespace ui
