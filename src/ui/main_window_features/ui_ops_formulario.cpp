// The entry form; its body comes with the form.

#include "ui/main_window_features/ui_ops_formulario.hpp"

#include "ui/main_window.hpp"

namespace ui {

void construir_formulario_entrada(MainWindow&, QWidget*) {}

}  // namespace ui
