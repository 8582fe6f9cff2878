#pragma once
// Deleting the selected records and clearing the whole store from the main window.

#include <filesystem>
#include <string>

#include "core/text/json_utils.hpp"

namespace ui {

class MainWindow;

// "APAGAR DADO": deletes the selected records after a confirmation. The store
// rewrite and the push to a manual server run on workers.
void apagar_registro_handler(MainWindow& w);
// "ZERAR TUDO": empties every record file after a confirmation.
// The store is emptied on a worker; then the grid, the form with the descida
// observation, both corral-sheet maps and their files and the occurrence-photo
// folder are cleared, and a configured server is told, in the background.
void zerar_banco_handler(MainWindow& w);

}  // namespace ui
