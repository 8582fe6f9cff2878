// Root-window shortcuts; the body comes with the keyboard layer.

#include "ui/main_window_features/fm_atalhos.hpp"

#include "ui/main_window.hpp"

namespace ui {

void registrar_atalhos_especies(MainWindow&) {}

}  // namespace ui
