// Occurrence photo sync; its body comes with the occurrence photos.

#include "ui/documents/rh_ocorrencias.hpp"

#include "ui/main_window.hpp"

namespace ui {

void sync_ocorrencias_from_server(MainWindow&) {}

}  // namespace ui
