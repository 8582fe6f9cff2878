// Record editing from the grid; its bodies come with the editing.

#include "ui/main_window_features/ui_ops_edit.hpp"

#include "ui/main_window.hpp"

namespace ui {

bool on_right_click_context_menu(MainWindow&, QMouseEvent&) { return false; }
void update_marca_color(MainWindow&) {}
void on_double_click_edit(MainWindow&, QMouseEvent&) {}
void carregar_para_edicao(MainWindow&, const std::string&) {}
void abrir_janela_desmembramento(MainWindow&, const std::string&) {}
void _reload_treeview_preserving_filters(MainWindow&) {}
void atualizar_lote_handler(MainWindow&) {}

}  // namespace ui
