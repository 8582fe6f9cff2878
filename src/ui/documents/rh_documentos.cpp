// Document runs of the main window; their bodies come with the document dialogs.

#include "ui/documents/rh_documentos.hpp"

#include "ui/main_window.hpp"

namespace ui {

void gerar_documentos_handler(MainWindow&) {}
void gerar_pdf_com_template_handler(MainWindow&) {}

}  // namespace ui
