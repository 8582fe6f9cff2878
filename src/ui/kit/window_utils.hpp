#pragma once
// Sizing and centring of the desktop's popup windows on the screen.

#include <optional>
#include <utility>

class QDialog;
class QWidget;

namespace ui {

// What fit_popup applies on a screen of a given size.
struct PopupGeometria {
    int largura = 0;      // applied size
    int altura = 0;
    int x = 0;            // top-left on the screen, centred
    int y = 0;
    int min_largura = 0;  // minimum size set on the window
    int min_altura = 0;
};

// The size asked (else 60% of the screen), capped at max_fraction of the screen
// (never below 200 px), centred; the minimum is min_fraction of the screen, at
// least 200 x 150. A size that is absent or not positive counts as not asked.
PopupGeometria calcular_popup(int tela_largura, int tela_altura, std::optional<int> largura = std::nullopt,
                              std::optional<int> altura = std::nullopt, double max_fraction = 0.9,
                              double min_fraction = 0.3);

// Sizes and centres `window` on its screen (1366 x 768 when the screen cannot be
// read) and sets its minimum size, even when that is larger than the applied
// size. Answers the applied width and height, not the minimum.
// 880 x 520 on 1920 x 1080: 880 x 520 at (520, 280), minimum 576 x 324.
std::pair<int, int> fit_popup(QWidget* window, std::optional<int> width = std::nullopt,
                              std::optional<int> height = std::nullopt, double max_fraction = 0.9,
                              double min_fraction = 0.3);

// A non-modal popup over `parent`, fitted to the screen (the plain size when
// fitting fails), deleted when closed.
QDialog* janela_popup(QWidget* parent, const char* nome, const char* titulo, int largura, int altura);

// Shows a popup above its parent and gives it the focus.
void mostrar_janela(QDialog* janela);

}  // namespace ui
