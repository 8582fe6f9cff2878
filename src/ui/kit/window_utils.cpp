/*
 * Computes a popup's size and position with plain integers, then applies them to the window on its
 * screen. calcular_popup() works relative to a screen starting at (0, 0); fit_popup() adds the
 * real screen's origin, and janela_popup() builds on both.
 */
#include "ui/kit/window_utils.hpp"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

int cut(double v) { return static_cast<int>(std::floor(v)); }

// Rounds down for negatives too: -3 gives -2, where plain division gives -1.
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

PopupGeometria calcular_popup(int tela_largura, int tela_altura, std::optional<int> largura,
                              std::optional<int> altura, double max_fraction, double min_fraction) {
    PopupGeometria g;
    const int base_w = largura && *largura > 0 ? *largura : cut(tela_largura * 0.6);
    const int base_h = altura && *altura > 0 ? *altura : cut(tela_altura * 0.6);
    // For 880 x 520 on 1366 x 768 the caps are 1229 and 691, so the size stays, placed at (243,
    // 124) with a minimum of 409 x 230.
    g.largura = std::min(base_w, std::max(200, cut(tela_largura * max_fraction)));
    g.altura = std::min(base_h, std::max(200, cut(tela_altura * max_fraction)));
    g.min_largura = std::max(200, cut(tela_largura * min_fraction));
    g.min_altura = std::max(150, cut(tela_altura * min_fraction));
    // A popup larger than the screen starts at 0, which keeps its title bar reachable.
    g.x = std::max(0, floor_half(tela_largura - g.largura));
    g.y = std::max(0, floor_half(tela_altura - g.altura));
    return g;
}

std::pair<int, int> fit_popup(QWidget* window, std::optional<int> width, std::optional<int> height,
                              double max_fraction, double min_fraction) {
    QRect tela(0, 0, 1366, 768);
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen && screen->geometry().width() > 0 && screen->geometry().height() > 0) tela = screen->geometry();

    const PopupGeometria g = calcular_popup(tela.width(), tela.height(), width, height, max_fraction, min_fraction);
    if (window) {
        window->resize(g.largura, g.altura);
        window->move(tela.x() + g.x, tela.y() + g.y);
        // Set last: a minimum above the applied size enlarges the window, yet the returned pair
        // stays the applied size.
        window->setMinimumSize(g.min_largura, g.min_altura);
    }
    return {g.largura, g.altura};
}

QDialog* janela_popup(QWidget* parent, const char* nome, const char* titulo, int largura, int altura) {
    auto* dlg = new QDialog(parent);
    dlg->setObjectName(nome);
    dlg->setWindowTitle(titulo);
    // Closing deletes the dialog, so a caller must not use a plain pointer to it afterwards.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(false);
    try {
        fit_popup(dlg, largura, altura);
    } catch (const std::exception&) {
        dlg->resize(largura, altura);
    }
    return dlg;
}

void mostrar_janela(QDialog* janela) {
    // Shown first, because only a visible window can be activated.
    janela->show();
    janela->raise();
    janela->activateWindow();
}

}  // namespace ui
