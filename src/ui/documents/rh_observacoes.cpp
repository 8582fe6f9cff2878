// The observations dialog; its body comes with the observation dialog.

#include "ui/documents/rh_observacoes.hpp"

#include "ui/main_window.hpp"

namespace ui {

void abrir_observacoes_descida(MainWindow&) {}

}  // namespace ui
