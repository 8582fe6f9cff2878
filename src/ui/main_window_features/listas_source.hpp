#pragma once
// Where the main window takes the owner and farm names and the day's general
// observation from at start. These are the store's calls of the same names;
// until the record store offers them, this module reads the list files and the
// observation file itself.

#include <string>
#include <utility>
#include <vector>

namespace ui {

// The store's start-up call; it writes nothing.
void inicializar_csv();
// (owners, farms): the names of "LISTA_PROPRIETARIOS.csv" and
// "LISTA_FAZENDAS.csv" (first column, header line skipped), each trimmed,
// without repeats and sorted; a missing or unreadable file gives no names.
std::pair<std::vector<std::string>, std::vector<std::string>> carregar_listas_autocomplete();
// The general observation of the day: "current_observation.txt" trimmed, or "".
std::string get_latest_general_observation();

}  // namespace ui
