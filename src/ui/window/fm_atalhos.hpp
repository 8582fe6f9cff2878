#pragma once
// Keyboard shortcuts of the root window: Ctrl+Tab moves the form to the next
// species; Alt+G, Alt+C, Alt+M, Alt+F, Alt+R and Alt+O put the cursor into the
// GTA, default corral, male count, female count, brand and municipality fields,
// Alt+X into the brand search and Alt+Z into the corral/city search (each
// letter with and without Shift). Operations answering bool answer true when
// they handled the key fully.

#include <string>

namespace ui {

class MainWindow;

// Binds the shortcuts, replacing those of an earlier call (the species manager
// calls it again after adding a species).
void registrar_atalhos_especies(MainWindow& w);
// Focuses the form field of that key, when it exists, with its text selected.
bool _atalho_focar_campo(MainWindow& w, const std::string& campo);
bool _atalho_focar_gta(MainWindow& w);
// "ferro" (any case): the brand search entry; anything else the corral/city search.
bool _atalho_focar_busca(MainWindow& w, const std::string& qual);
// Switches the form to that species (its display form), unless it is the one shown.
void mudar_especie_via_atalho(MainWindow& w, const std::string& especie);
// The next species of the list after the one shown, wrapping to the first.
bool ciclar_especie_via_atalho(MainWindow& w);

}  // namespace ui
