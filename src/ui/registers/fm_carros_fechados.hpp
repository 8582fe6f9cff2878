#pragma once
// The window "Carros Fechados - Ferros": the closed brands of each species
// ("ferros_fechados_principal.json"), added and removed by office staff. Every
// write goes through ferros_fechados::atualizar and is then sent to the hosted
// server with the full push of the company's files.

#include <string>

class QDialog;
class QTreeWidget;

namespace ui {

class MainWindow;

// Opens the window over the main window, centred on it.
QDialog* abrir_carros_fechados_ferros(MainWindow& w);
// Fills the list with the closed brands of one species (rows "Ferro {ferro} ({esp})").
void carregar_carros_fechados_ferros(MainWindow& w, QTreeWidget* tree, const std::string& species = "Bovino");
// Asks a brand and closes it for the chosen species.
void adicionar_ferro_fechado(MainWindow& w, QTreeWidget* tree);
// Removes the selected closed brand (every copy of its pair).
void remover_ferro_fechado(MainWindow& w, QTreeWidget* tree);
// The species chosen in the window ("Bovino" before it was ever opened).
std::string carros_fechados_especie(MainWindow& w);

}  // namespace ui
