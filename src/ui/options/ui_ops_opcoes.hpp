#pragma once
// The general settings dialog "OPÇÕES": the list of keyboard shortcuts, the
// columns of the pig lift sheet ("formulario_subida_fields" of the company's
// PDF header configuration) and the visibility of the entry form's general
// fields. The dialog is opened by abrir_config_geral (ui_ops_interface_menu.hpp);
// here are the rules of its pig lift column editor.

#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"
#include "documents/config_header.hpp"

class QDialog;
class QWidget;

namespace ui {

class MainWindow;

inline constexpr const char* ABA_ATALHOS = "ATALHOS";
inline constexpr const char* ABA_FORM_SUBIDA = "FORM. SUBIDA";
inline constexpr const char* ABA_CAMPOS_GERAIS = "CAMPOS GERAIS";

// One column of the pig lift sheet, its defaults and its reading from the
// header configuration are shared with the sheet itself.
using config::campos_subida_padrao;
using config::CampoSubida;
using config::ler_campos_subida;
// The list as stored: [{"label", "title", "enabled"}, ...] in order.
Json campos_subida_json(const std::vector<CampoSubida>& campos);
// The preview's example value of a field ("" for an id without one).
std::string amostra_campo(std::string_view id);

// Where a dragged row lands: the first row whose middle (top plus half its
// height, rounded down) lies below the pointer, else the last row. Rows are
// given top to bottom as (top, height) in the pointer's coordinates.
struct FaixaLinha {
    int topo = 0;
    int altura = 0;
};
int alvo_arraste(int ponteiro_y, const std::vector<FaixaLinha>& linhas);
// Takes the field out of `de` and puts it at `para` of the shortened list.
void mover_campo(std::vector<CampoSubida>& campos, int de, int para);

// The tab "FORM. SUBIDA" of the settings popup, editing `campos`.
QWidget* criar_aba_form_subida(MainWindow& w, QDialog* popup, std::vector<CampoSubida> campos);

}  // namespace ui
