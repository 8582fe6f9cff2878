// The cloud link's window operations. The close path is real; the others only
// record their calls until the cloud link is built.

#include <QApplication>

#include <chrono>

#include "ui/cloud_link/cloud_link_ops.hpp"

#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "sync/cloud_link.hpp"
#include "ui/documents/rh_descida.hpp"
#include "ui/main_window.hpp"

namespace ui {

using cloud_link_calls::record;

bool run_pairing(QWidget*, const std::string&, bool forced) {
    record(forced ? "run_pairing(forced)" : "run_pairing");
    return false;
}

namespace {

// How long closing waits for the save worker to write the saves still queued.
constexpr std::chrono::seconds kQueuedSavesWait{30};

}  // namespace

void on_close(MainWindow& w) {
    record("on_close");
    auto log = logging_config::get_logger("main_window");
    // The window disappears at once; the saves still queued are written before
    // the program ends.
    if (w.janela_principal) w.janela_principal->hide();
    // A model run waiting for the city reorder dialog gets a cancel, never a hang.
    cancelar_reordenacoes(w);
    if (w._save_queue) {
        if (!w._save_queue->join(kQueuedSavesWait))
            log->warn("Salvamentos ainda pendentes ao encerrar: {}", w._save_queue->unfinished());
    }
    // The root window is destroyed once this close request has returned; the
    // event loop then ends and the program exits with code 0.
    if (w.janela_principal) w.janela_principal->deleteLater();
    log->info("Janela principal encerrada");
    QCoreApplication::exit(0);
}

void start_mobile_server(MainWindow&) { record("start_mobile_server"); }
void iniciar_conexao_servidor(MainWindow&) { record("iniciar_conexao_servidor"); }
void _schedule_remote_provider_watchdog(MainWindow&) { record("_schedule_remote_provider_watchdog"); }
void sync_observations_from_server(MainWindow&) { record("sync_observations_from_server"); }
void check_updates(MainWindow&) { record("check_updates"); }
void watch_csv_updates(MainWindow&) { record("watch_csv_updates"); }
void _check_desktop_update_async(MainWindow&, bool) { record("_check_desktop_update_async"); }
void _schedule_pairing_watchdog(MainWindow&) { record("_schedule_pairing_watchdog"); }
void _schedule_periodic_token_check(MainWindow&) { record("_schedule_periodic_token_check"); }
void _open_pairing_window(MainWindow&) { record("_open_pairing_window"); }
void exibir_conexao_remota(MainWindow&) { record("exibir_conexao_remota"); }
void abrir_atualizacoes(MainWindow&) { record("abrir_atualizacoes"); }

std::string _load_company_id() {
    try {
        auto j = json_utils::read_file(secure_store::company_config_path());
        if (j && j->is_object())
            if (auto it = j->find("company_id"); it != j->end() && it->is_string()) return it->get<std::string>();
    } catch (...) {
    }
    return "";
}

}  // namespace ui
