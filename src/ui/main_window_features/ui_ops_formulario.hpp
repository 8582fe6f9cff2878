#pragma once
// The entry form at the top of the left panel.

class QWidget;

namespace ui {

class MainWindow;

// Builds the form into `host` (an empty widget without a layout: the form sets
// its own) and registers its widgets in campos_entrada_lote and labels_lote.
void construir_formulario_entrada(MainWindow& w, QWidget* host);

}  // namespace ui
