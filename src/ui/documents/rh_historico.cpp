// The history browser; its body comes with the history browser.

#include "ui/documents/rh_historico.hpp"

#include "ui/main_window.hpp"

namespace ui {

void abrir_janela_consulta_historico(MainWindow&) {}

}  // namespace ui
