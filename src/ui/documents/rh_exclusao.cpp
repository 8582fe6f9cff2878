// Delete and clear handlers; their bodies come with the delete dialogs.

#include "ui/documents/rh_exclusao.hpp"

#include "ui/main_window.hpp"

namespace ui {

void apagar_registro_handler(MainWindow&) {}
void zerar_banco_handler(MainWindow&) {}

}  // namespace ui
