#pragma once
// The record grid: loading it with its filters, and its row events.

#include <QMouseEvent>

#include <string>

namespace ui {

class MainWindow;

// Reloads the grid with the texts of both search entries.
void filtrar_treeview(MainWindow& w);
// Refills the grid; an empty term means no search.
void carregar_dados_treeview(MainWindow& w, const std::string& termo_ferro = "",
                             const std::string& termo_curral = "");

// Row events of the grid. A handler answering true has handled the event fully
// and the grid's own handling does not run.
void on_treeview_select(MainWindow& w);
bool on_treeview_click_override(MainWindow& w, QMouseEvent& event);
bool on_treeview_double_click(MainWindow& w, QMouseEvent& event);
// Switches the form, the grid's columns and its species filter to a species.
void on_especie_change(MainWindow& w, const std::string& especie);

}  // namespace ui
