// The options menu; its body comes with the options menu.

#include "ui/main_window.hpp"
#include "ui/main_window_features/ui_ops_interface.hpp"

namespace ui {

void setup_options_menu(MainWindow&) {}

}  // namespace ui
