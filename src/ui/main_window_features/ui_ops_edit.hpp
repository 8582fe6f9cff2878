#pragma once
// Record editing from the grid.

#include <QMouseEvent>

namespace ui {

class MainWindow;

// Right mouse button on the grid; true when handled.
bool on_right_click_context_menu(MainWindow& w, QMouseEvent& event);
// Colours the mark entry's text after the colour word it holds (black without one).
void update_marca_color(MainWindow& w);
// Reloads the grid keeping the texts of both search entries.
void _reload_treeview_preserving_filters(MainWindow& w);
// The batch update: applies the filled form fields to every selected record
// (Enter and "SALVAR (Enter)" in multi-selection mode).
void atualizar_lote_handler(MainWindow& w);

}  // namespace ui
