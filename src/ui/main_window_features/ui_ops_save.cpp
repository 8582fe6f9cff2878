// Save path operations of the form; their bodies come with the save path.

#include "ui/main_window_features/ui_ops_save.hpp"

#include "ui/main_window.hpp"

namespace ui {

void handle_esc_key(MainWindow&, QKeyEvent*) {}
void salvar_handler(MainWindow&, QKeyEvent*) {}
void salvar_handler_btn(MainWindow& w) { salvar_handler(w); }
void _schedule_autofill_from_gta_ui(MainWindow&) {}
void _schedule_gta_verificar_ui(MainWindow&) {}

}  // namespace ui
