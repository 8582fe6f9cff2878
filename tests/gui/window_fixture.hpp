#pragma once
// The one fixture of the GUI tests that build the main window: a fresh program
// folder per test, every process cache reset before and after it, whatever the
// test left open closed, and its pending dialog answers dropped, so a test that
// fails (or misses a dialog) never spills into the next one when the whole
// program runs in one process.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

#include <chrono>
#include <memory>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "store/database.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "ui/cloud_link/tunnel_control.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_ops_splash.hpp"

#include "gui/modal_support.hpp"
#include "gui/wait_support.hpp"  // last: its waits replace QTest's

namespace gui_test {

// Every cache the process keeps between windows: the configuration and the
// store's values (read again from the test's folder), the GTA reuse cache, the
// record of cloud-link calls, and the species pushes still running. The
// tunnel manager that every window starts 2 s after it is built is stopped
// (its watchdog thread, any tunnel client and registration loop), so one
// test's tunnel never reaches the next.
inline void reiniciar_caches_do_processo() {
    ui::_wait_for_remote_start_threads(10);
    desktop_tunnel_manager::desktop_tunnel_manager().stop();
    // A launch still waiting for its client's address keeps nothing, but
    // would hold back the next test's first start.
    desktop_tunnel_manager::desktop_tunnel_manager()._wait_for_starts(30);
    db_server_sync::_discard_pending_push();
    config::_aguardar_envio_especies(std::chrono::seconds(10));
    config::_definir_envio_especies({});
    config::reload();
    database::reload_values();
    db_gta::_clear_gta_check_cache();
    cloud_link_calls::clear();
}

class JanelaFixture : public ::testing::Test {
protected:
    void SetUp() override { reiniciar_caches_do_processo(); }
    void TearDown() override {
        encerrar_respostas();
        {
            // A box still on its way (a background result posted to the UI
            // thread) may open while the window goes: it is answered, never
            // left waiting for a click that does not come.
            Respostas restantes(QMessageBox::Cancel);
            fechar_janelas_restantes(w ? w->janela_principal.data() : nullptr);
            w.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        reiniciar_caches_do_processo();
    }

    // Builds the window (its splash still up).
    void criar() { w = std::make_unique<ui::MainWindow>(); }
    // Builds the window and waits until the splash has revealed it.
    void abrir() {
        criar();
        esperar_revelacao();
        if (!w) return;
        w->janela_principal->activateWindow();
        QApplication::processEvents();
    }
    void esperar_revelacao() {
        QTRY_VERIFY_WITH_TIMEOUT(w->janela_principal->isVisible() && w->find_feature_state<ui::SplashState>() &&
                                     !w->find_feature_state<ui::SplashState>()->splash,
                                 15000);
    }
    QLineEdit* campo(const char* chave) { return w->campos_entrada_lote.get_as<QLineEdit>(chave); }

    test_support::TestEnv env;
    std::unique_ptr<ui::MainWindow> w;
};

}  // namespace gui_test
