// Start-up: the splash card before the window, the fitting behind it, the
// reveal, and the deferred data load.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/config/config.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/kit/splash_screen.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_ops_splash.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

// Start-up runs from the event loop after the window is constructed, so these tests build a real
// window and wait for signs of progress. Those signs are the splash state kept with the window and
// the names of the recorded cloud link calls. Construction leaves only the card showing; fitting,
// reveal and data load follow while a test waits. Files for the load must therefore exist before
// the waiting starts, and the "watch_csv_updates" call serves as the mark that the load is over.
// The scale rule and the card's drawing are checked apart from that sequence.
class SplashTest : public gui_test::JanelaFixture {
protected:
    SplashState& st() { return w->feature_state<SplashState>(); }
    // The window being visible is not enough, as it may be shown while the card still covers it;
    // the card must also have been let go.
    bool revelada() { return w->janela_principal->isVisible() && !st().splash; }
    // Tells only whether the call was recorded, not when or how often.
    bool chamada(const std::string& nome) {
        const auto c = cloud_link_calls::recorded();
        return std::find(c.begin(), c.end(), nome) != c.end();
    }
};

}  // namespace

// Small differences are ignored in both directions: 1.0 against 0.996 differs by 0.004 and does
// not count, 0.6 against 0.6051 differs by 0.0051 and does. A missing reading never counts as a
// change.
TEST(SplashRules, ScaleChangesOnlyWhenBothReadingsExistAndDiffer) {
    struct Case {
        std::optional<double> atual, anterior;
        bool mudou;
    } cases[] = {
        {1.0, 0.9, true},        {0.9, 1.0, true},         {1.0, 0.996, false},
        {1.0, 1.0, false},       {std::nullopt, 1.0, false}, {1.0, std::nullopt, false},
        {0.6, 0.6051, true},
    };
    // A missing reading prints as -1 in the failure text.
    for (const auto& c : cases)
        EXPECT_EQ(escala_mudou(c.atual, c.anterior), c.mudou)
            << c.atual.value_or(-1) << " " << c.anterior.value_or(-1);
}

TEST_F(SplashTest, SplashComesBeforeTheWindowWhichAppearsFittedAndMaximised) {
    w = std::make_unique<MainWindow>();
    // At construction only the card is on screen.
    SplashScreen* splash = st().splash;
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_FALSE(w->janela_principal->isVisible());
    EXPECT_FALSE(st()._splash_ready_to_close);
    EXPECT_EQ(splash->size(), QSize(300, 120));
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const QRect tela = QGuiApplication::primaryScreen()->geometry();
    // Centred on the whole screen: at 1920 by 1080 the corner is at (810, 480).
    EXPECT_EQ(splash->pos(), QPoint((tela.width() - 300) / 2, (tela.height() - 120) / 2));
    // The pairing watchdog and the token check start with it.
    EXPECT_TRUE(chamada("_schedule_pairing_watchdog"));
    EXPECT_TRUE(chamada("_schedule_periodic_token_check"));

    // While the window is fitted behind it the card stays; it is gone when the window shows.
    QPointer<SplashScreen> guarda(splash);
    bool janela_antes_do_cartao = false;
    // The macro evaluates the lambda again on each poll, so it samples the state all through the
    // fitting as well as testing for the end.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // A window that is visible but nearly transparent is allowed behind the card; only one
            // above half opacity before the card is ready to close counts as too early.
            if (guarda && guarda->isVisible() && w->janela_principal->isVisible() &&
                w->janela_principal->windowOpacity() > 0.5 && st()._splash_ready_to_close == false)
                janela_antes_do_cartao = true;
            return revelada();
        }(),
        15000);
    EXPECT_FALSE(janela_antes_do_cartao);
    EXPECT_TRUE(st()._splash_ready_to_close);
    // The state can drop its pointer before the card object is destroyed, so its destruction is
    // awaited separately.
    QTRY_VERIFY_WITH_TIMEOUT(guarda.isNull(), 15000);
    EXPECT_TRUE(w->janela_principal->isMaximized());
    EXPECT_DOUBLE_EQ(w->janela_principal->windowOpacity(), 1.0);
    EXPECT_GE(st()._settle_tries, 1);
    // Both retry counters are capped, so a layout that never settles cannot hold back the reveal
    // for good.
    EXPECT_LE(st()._adapt_tries, 10);
    EXPECT_LE(st()._settle_tries, 10);
    ASSERT_TRUE(w->_ui_scale_value);
    // The window keeps refitting itself when it changes size.
    const double antes = *w->_ui_scale_value;
    // The window is maximised at this point and has to leave that state before the resize can set
    // its size.
    w->janela_principal->showNormal();
    w->janela_principal->resize(1200, 420);
    // The refit happens later, from the event loop, so the new scale is awaited and compared with
    // the copy taken before.
    QTRY_VERIFY_WITH_TIMEOUT(*w->_ui_scale_value < antes - 0.01, 15000);
}

TEST_F(SplashTest, CardIsDrawnWithItsRunningBar) {
    SplashScreen card(nullptr);
    card.show();
    const int passos = card.passos_barra();
    // Waiting runs the event loop, which lets the bar advance.
    QTest::qWait(120);
    EXPECT_GT(card.passos_barra(), passos);
    const QImage img = card.grab().toImage();
    // grab() yields device pixels, so this size and the positions below hold at a pixel ratio of
    // 1.
    EXPECT_EQ(img.size(), QSize(300, 120));
    EXPECT_EQ(img.pixelColor(2, 2), QColor("#eef2f6"));      // outside the card
    EXPECT_EQ(img.pixelColor(150, 60), QColor("#ffffff"));   // inside it
    EXPECT_EQ(img.pixelColor(236, 83), QColor("#e2e8f0"));   // the bar's track
    EXPECT_EQ(img.pixelColor(150, 92), QColor("#ffffff"));   // nothing under the bar
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR")) img.save(QString::fromLocal8Bit(dir) + "/splash.png");
}

TEST_F(SplashTest, DeferredLoadBringsTheObservationAndTheSheetMapsAndStartsThePolls) {
    write_file(env.app_dir() / "current_observation.txt", "  chuva forte na estrada \n");
    write_file(env.app_dir() / "obs_fichas_curral.json", R"({"12||C01||MACHO": "mancando"})");
    // This is valid JSON of the wrong kind, an array where a map is expected, and must leave the
    // map empty.
    write_file(env.app_dir() / "imagens_fichas_curral.json", R"(["não é um mapa"])");
    w = std::make_unique<MainWindow>();
    QTRY_VERIFY_WITH_TIMEOUT(chamada("watch_csv_updates"), 15000);
    // The text is trimmed and put in capitals on loading, and the same form reaches the field, the
    // remembered copy and the box.
    EXPECT_EQ(w->observacoes_descida, "CHUVA FORTE NA ESTRADA");
    EXPECT_EQ(w->last_loaded_obs, "CHUVA FORTE NA ESTRADA");
    EXPECT_EQ(w->lbl_observacoes_view->toPlainText(), "CHUVA FORTE NA ESTRADA");
    EXPECT_EQ(w->observacoes_fichas_curral, (Json{{"12||C01||MACHO", "mancando"}}));
    EXPECT_TRUE(w->imagens_fichas_curral.empty());
    // The polls, in their order.
    std::vector<std::string> polls;
    for (const auto& c : cloud_link_calls::recorded())
        if (c == "check_updates" || c == "watch_csv_updates") polls.push_back(c);
    // Equality also shows that each poll was started just once.
    EXPECT_EQ(polls, (std::vector<std::string>{"check_updates", "watch_csv_updates"}));
}

TEST_F(SplashTest, DeferredLoadCopesWithMissingAndBrokenFiles) {
    // The JSON is cut off in the middle, so parsing fails, unlike a file that is absent.
    write_file(env.app_dir() / "obs_fichas_curral.json", "{\"quebrado\": ");
    w = std::make_unique<MainWindow>();
    w->observacoes_fichas_curral = Json{{"antes", "x"}};  // a broken file empties the map
    // Set before any event runs, so the deferred load meets this text and has to leave it alone.
    w->lbl_observacoes_view->setPlainText("do layout");
    QTRY_VERIFY_WITH_TIMEOUT(chamada("watch_csv_updates"), 15000);
    EXPECT_TRUE(w->observacoes_fichas_curral.empty());
    EXPECT_TRUE(w->imagens_fichas_curral.empty());
    // Without an observation anywhere the box keeps what it had.
    EXPECT_EQ(w->observacoes_descida, "");
    // Unset, not an empty string: no observation was loaded.
    EXPECT_FALSE(w->last_loaded_obs);
    EXPECT_EQ(w->lbl_observacoes_view->toPlainText(), "do layout");
}
