#pragma once
// Keyboard shortcuts of the root window (species and field focus).

namespace ui {

class MainWindow;

void registrar_atalhos_especies(MainWindow& w);

}  // namespace ui
