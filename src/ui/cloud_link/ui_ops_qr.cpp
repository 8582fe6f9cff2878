/*
 * Keeps the corral-data upload repeating by means of one window timer, which each run renews after
 * starting its upload.
 */
#include "ui/cloud_link/ui_ops_qr.hpp"

#include "sync/cloud_link.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

void arm_auto_sync(MainWindow& w, int delay_ms);

void run_auto_sync(MainWindow& w) {
    // The timer behind this id has just fired, so the id is zeroed before arm_auto_sync cancels
    // whatever it still finds there.
    w._auto_sync_dados_curral_after_id = 0;
    try {
        db_server_sync::enviar_dados_curral_para_servidor_zip_async();
    } catch (...) {
        // The upload reports its own failures; the next run is armed regardless.
    }
    arm_auto_sync(w, AUTO_SYNC_DADOS_CURRAL_EVERY_MS);
}

void arm_auto_sync(MainWindow& w, int delay_ms) {
    w.timers.cancel(w._auto_sync_dados_curral_after_id);
    w._auto_sync_dados_curral_after_id = w.timers.after(delay_ms, [&w] { run_auto_sync(w); });
}

}  // namespace

void _schedule_auto_sync_dados_curral(MainWindow& w) { arm_auto_sync(w, AUTO_SYNC_DADOS_CURRAL_FIRST_MS); }

}  // namespace ui
