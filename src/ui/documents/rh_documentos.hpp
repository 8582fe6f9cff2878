#pragma once
// The day's documents from the main window: every downloaded model at once
// ("GERAR DOCUMENTOS") and the grid's layout-template PDF.

namespace ui {

class MainWindow;

// The fixed button "GERAR DOCUMENTOS".
void gerar_documentos_handler(MainWindow& w);
// The grid's context-menu entry "Gerar PDF com Template...".
void gerar_pdf_com_template_handler(MainWindow& w);

}  // namespace ui
