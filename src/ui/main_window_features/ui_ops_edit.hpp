#pragma once
// Record editing from the grid.

#include <QMouseEvent>

#include <string>

namespace ui {

class MainWindow;

// Right mouse button on the grid; true when handled.
bool on_right_click_context_menu(MainWindow& w, QMouseEvent& event);
// Double click on a grid row (passed on by the grid's handler): edit, split or
// automatic split of the row under the pointer.
void on_double_click_edit(MainWindow& w, QMouseEvent& event);
// Loads one record into the form for editing, by grid row id.
void carregar_para_edicao(MainWindow& w, const std::string& item_id);
// Opens the lot split window for a grid row id.
void abrir_janela_desmembramento(MainWindow& w, const std::string& item_id);
// Colours the mark entry's text after the colour word it holds (black without one).
void update_marca_color(MainWindow& w);
// Reloads the grid keeping the texts of both search entries.
void _reload_treeview_preserving_filters(MainWindow& w);
// The batch update: applies the filled form fields to every selected record
// (Enter and "SALVAR (Enter)" in multi-selection mode).
void atualizar_lote_handler(MainWindow& w);

}  // namespace ui
