#pragma once
// Keyboard navigation: arrow keys between the form's fields and the grid's
// keyboard range selection. Operations answering bool answer true when they
// handled the key fully.

namespace ui {

class MainWindow;

void _bind_arrow_navigation(MainWindow& w);
bool _treeview_ctrl_select_all_if_curral_filter(MainWindow& w);
bool _treeview_ctrl_select_start(MainWindow& w, int direction);  // -1 up, +1 down
void _treeview_ctrl_select_stop(MainWindow& w);
void _treeview_ctrl_select_reset(MainWindow& w);

}  // namespace ui
