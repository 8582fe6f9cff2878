// Keyboard navigation; its bodies come with the keyboard layer.

#include "ui/main_window_features/ui_ops_tree_select.hpp"

#include "ui/main_window.hpp"

namespace ui {

void _bind_arrow_navigation(MainWindow&) {}
bool _treeview_ctrl_select_all_if_curral_filter(MainWindow&) { return false; }
bool _treeview_ctrl_select_start(MainWindow&, int) { return false; }
void _treeview_ctrl_select_stop(MainWindow&) {}
void _treeview_ctrl_select_reset(MainWindow&) {}

}  // namespace ui
