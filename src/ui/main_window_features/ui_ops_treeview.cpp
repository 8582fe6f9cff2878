// Record grid loading and row events; their bodies come with the grid loader.

#include "ui/main_window_features/ui_ops_treeview.hpp"

#include "ui/main_window.hpp"

namespace ui {

void filtrar_treeview(MainWindow&) {}
void carregar_dados_treeview(MainWindow&, const std::string&, const std::string&) {}
void on_treeview_select(MainWindow&) {}
bool on_treeview_click_override(MainWindow&, QMouseEvent&) { return false; }
bool on_treeview_double_click(MainWindow&, QMouseEvent&) { return false; }
void on_especie_change(MainWindow&, const std::string&) {}

}  // namespace ui
