#pragma once
// The main window's menu "Opções" and the small windows it opens directly:
// the about box, the general settings dialog "OPÇÕES" (ui_ops_opcoes.hpp) and
// the openers of the header editor and the model store. setup_options_menu
// itself is declared with the layout (ui_ops_interface.hpp).

#include <optional>
#include <string>
#include <string_view>

class QDialog;

namespace ui {

class MainWindow;

// The header editor of the printed documents ("Opções (Cabeçalho / PDF)").
void abrir_menu_config(MainWindow& w);
// The document-model store ("Central de Modelos (PDF)").
void abrir_central_modelos(MainWindow& w);
// The about box "Sobre"; answers it.
QDialog* abrir_sobre(MainWindow& w);
// The general settings dialog "OPÇÕES", on the tab named (one of "ATALHOS",
// "FORM. SUBIDA", "CAMPOS GERAIS"; any other name is ignored); answers it.
QDialog* abrir_config_geral(MainWindow& w, const std::optional<std::string>& aba = std::nullopt);

// The display text of a company id: 14 digits (punctuation ignored) grouped as
// a CNPJ ("12.345.678/0001-90"); any other value as stored, trimmed (the about
// box and the pairing window both show it).
std::string _format_cnpj(std::string_view valor);

}  // namespace ui
