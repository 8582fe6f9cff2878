#pragma once
// The window "Selecionar Ferros": every brand of the register with its city,
// marked by clicks, given a new city as pending changes and saved in one batch
// move, or deleted in one go. Writes go through ferros_cidade::atualizar.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/registers/ferros_cidade_store.hpp"

class QDialog;
class QTreeWidget;
class QWidget;

namespace ui {

class MainWindow;

// Opens the window over `parent_window`; `tree_main` (the register tree) is
// reloaded after a save or a delete.
QDialog* abrir_selecionar_ferros(MainWindow& w, QTreeWidget* tree_main, QWidget* parent_window);

// Moves each brand of the list to its new city, saves, closes `top`, reloads
// `tree` and reports how many moved. A failure keeps `top` open.
void salvar_lote_ferros(MainWindow& w, const std::vector<ferros_cidade::Alteracao>& alteracoes, QTreeWidget* tree,
                        QWidget* top);

// The keys (brand, city) marked in the window (selecionados_set), emptied at each opening.
const std::set<std::pair<std::string, std::string>>& ferros_selecionados(MainWindow& w);

}  // namespace ui
