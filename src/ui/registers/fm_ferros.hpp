#pragma once
// The brand register by city, "ferros_cidade.json" in the program folder.

#include <filesystem>

namespace ui {

class MainWindow;

std::filesystem::path get_json_path(MainWindow& w);
// Creates the register as an empty list when it is missing.
void ensure_json_exists(MainWindow& w);
// Opens the window "Relação Cidades e Ferros" of the register.
void abrir_janela_ferros_cidades(MainWindow& w);

}  // namespace ui
