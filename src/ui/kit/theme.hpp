#pragma once
// The look of the desktop: the larger default font (Roboto, three pixels above
// the toolkit's default), font fall-backs for machines without Roboto or Arial,
// and the style sheet of the main window (light appearance, blue accents).

#include <QString>

#include <optional>

namespace ui::theme {

// The default font of the theme after the larger-font patch: the family is
// always "Roboto"; the size is the given one plus 3, where a missing or zero
// size counts as 13.
struct ThemeFont {
    QString family;
    int px;
};
ThemeFont larger_font(std::optional<int> size_px);

// Makes the application's default font the larger theme font (Roboto 16 px).
// Applying it again gives the same font: the size never grows twice.
void apply_larger_font_theme();

// Metric-compatible fall-backs: "Arial" -> "Liberation Sans"; "Roboto" and
// "Segoe UI" -> "Liberation Sans" where they are not installed.
void install_font_substitutions();

// Loads the toolkit's own Portuguese texts (the standard buttons "Sim", "Não",
// "Cancelar", the file and colour dialogs) from the translations folder of the
// Qt installation, else from "translations" beside the executable. Once per
// process; false when no catalogue could be loaded (the buttons then stay in
// English and the log says why).
bool install_qt_translations();

// Style sheet set on the root window; its dialogs inherit it.
QString main_window_style_sheet();

}  // namespace ui::theme
