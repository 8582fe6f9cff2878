#pragma once
// The day's documents from the main window: every downloaded model at once
// ("GERAR DOCUMENTOS") and the grid's layout-template PDF.

namespace ui {

class MainWindow;

// The fixed button "GERAR DOCUMENTOS".
// One run at a time: a second start while a run works (its progress window may
// have been closed) answers "Aviso".
void gerar_documentos_handler(MainWindow& w);
// The run itself: the progress window (kept in _modelo_progress_window) and its
// worker thread, which runs every downloaded script model into the day folder.
void _executar_gerar_documentos(MainWindow& w);
// The grid's context-menu entry "Gerar PDF com Template...".
void gerar_pdf_com_template_handler(MainWindow& w);

}  // namespace ui
