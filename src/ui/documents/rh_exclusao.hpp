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

// ---- occurrence photos the clear left on the office server ----
// "ocorrencias_ignoradas.json" in the program folder: {"ocorrencias": {brand
// folder: [photo names]}}, the server's photos at the last clear. The photo
// sync skips these names, so a clear is not undone by the next sync.
std::filesystem::path caminho_ocorrencias_ignoradas();
Json ler_ocorrencias_ignoradas();  // {} when missing or unreadable
bool ocorrencia_ignorada(const Json& ignoradas, const std::string& pasta, const std::string& nome);

}  // namespace ui
