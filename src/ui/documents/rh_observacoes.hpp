#pragma once
// The "Observações" dialog: the day's general observation and the corral-sheet
// observations and photos.

namespace ui {

class MainWindow;

void abrir_observacoes_descida(MainWindow& w);

}  // namespace ui
