// The brand register file. The register's writers come with the register dialogs.

#include "ui/registers/fm_ferros.hpp"

#include "core/utils.hpp"
#include "ui/main_window.hpp"

namespace ui {

std::filesystem::path get_json_path(MainWindow&) { return utils::get_app_path() / "ferros_cidade.json"; }

void ensure_json_exists(MainWindow&) {}

void abrir_janela_ferros_cidades(MainWindow&) {}

}  // namespace ui
