/*
 * Checks popup geometry twice: as pure arithmetic on given screen sizes, then on real widgets
 * placed on the primary screen. The second test takes its expected values from the same
 * calculation the first one pins with fixed numbers, so it holds on whatever screen runs it.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "ui/kit/window_utils.hpp"

using ui::calcular_popup;
using ui::PopupGeometria;

namespace {
void expect_geometry(const PopupGeometria& g, int w, int h, int x, int y, int min_w, int min_h) {
    EXPECT_EQ(g.largura, w);
    EXPECT_EQ(g.altura, h);
    EXPECT_EQ(g.x, x);
    EXPECT_EQ(g.y, y);
    EXPECT_EQ(g.min_largura, min_w);
    EXPECT_EQ(g.min_altura, min_h);
}
}  // namespace

TEST(FitPopup, SizesAndCentresOnTheScreen) {
    expect_geometry(calcular_popup(1920, 1080, 880, 520), 880, 520, 520, 280, 576, 324);
    // With no size asked, the popup takes 60% of the screen and the minimum is 30%, both cut to
    // whole pixels: 1366 gives 819 and 409, and x is (1366 - 819) / 2 = 273.
    expect_geometry(calcular_popup(1366, 768), 819, 460, 273, 154, 409, 230);
    expect_geometry(calcular_popup(1920, 1080, 300, 200), 300, 200, 810, 440, 576, 324);
    // Capped at 90% of the screen, never below 200.
    expect_geometry(calcular_popup(1366, 768, 3000, 2000), 1229, 691, 68, 38, 409, 230);
    // The 200 floor beats the 90% cap (162 by 135), and the position stops at 0 instead of going
    // to -10.
    expect_geometry(calcular_popup(180, 150, 500, 500), 200, 200, 0, 0, 200, 150);
    // The last two arguments replace the 90% cap and the 30% minimum: 880 is cut to 1920 * 0.4 =
    // 768, and the minimum width becomes 960.
    expect_geometry(calcular_popup(1920, 1080, 880, 520, 0.4, 0.5), 768, 432, 576, 324, 960, 540);
    // A size that is not positive counts as not asked.
    expect_geometry(calcular_popup(1366, 768, 0, -5), 819, 460, 273, 154, 409, 230);
}

TEST(FitPopup, AppliesToTheRealWindow) {
    const QRect tela = QGuiApplication::primaryScreen()->geometry();
    const PopupGeometria g = calcular_popup(tela.width(), tela.height(), 100, 120);
    QWidget janela;
    const auto [w, h] = ui::fit_popup(&janela, 100, 120);
    EXPECT_EQ(w, g.largura);  // the applied size, not the minimum
    EXPECT_EQ(h, g.altura);
    EXPECT_EQ(janela.minimumSize(), QSize(g.min_largura, g.min_altura));
    // The minimum is larger than the request: the window shows at the minimum.
    EXPECT_EQ(janela.size(), QSize(std::max(g.largura, g.min_largura), std::max(g.altura, g.min_altura)));
    EXPECT_EQ(janela.pos(), tela.topLeft() + QPoint(g.x, g.y));

    QWidget grande;
    ui::fit_popup(&grande);
    EXPECT_EQ(grande.size(), QSize(tela.width() * 6 / 10, tela.height() * 6 / 10));
    // Without a widget the size is still worked out and returned.
    EXPECT_EQ(ui::fit_popup(nullptr, 880, 520).first, std::min(880, std::max(200, tela.width() * 9 / 10)));
}
