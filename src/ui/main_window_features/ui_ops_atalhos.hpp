#pragma once
// The fixed buttons and the home model shortcut buttons of the left panel.

namespace ui {

class MainWindow;

// Fills frame_btn (a 3-column grid) with the fixed buttons.
void rebuild_fixed_buttons(MainWindow& w);
// Fills frame_atalhos_modelos with the model shortcut buttons.
void montar_atalhos_modelos(MainWindow& w);

}  // namespace ui
