// The cloud link's window operations. The close path is real; the others only
// record their calls until the cloud link is built.

#include <QApplication>

#include <QPlainTextEdit>

#include <chrono>
#include <optional>
#include <thread>

#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/local_servers.hpp"

#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "sync/cloud_link.hpp"
#include "ui/documents/observation_file.hpp"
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
    // No tunnel, channel server or tunnel client outlives the window.
    _close_remote_access(w);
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

void start_mobile_server(MainWindow& w) {
    record("start_mobile_server");
    _start_local_servers(w);
}
void iniciar_conexao_servidor(MainWindow&) { record("iniciar_conexao_servidor"); }
void _schedule_remote_provider_watchdog(MainWindow&) { record("_schedule_remote_provider_watchdog"); }
void sync_observations_from_server(MainWindow&) { record("sync_observations_from_server"); }
void watch_csv_updates(MainWindow&) { record("watch_csv_updates"); }
void _check_desktop_update_async(MainWindow&, bool) { record("_check_desktop_update_async"); }
void _schedule_pairing_watchdog(MainWindow&) { record("_schedule_pairing_watchdog"); }
void _schedule_periodic_token_check(MainWindow&) { record("_schedule_periodic_token_check"); }
void _open_pairing_window(MainWindow&) { record("_open_pairing_window"); }
void exibir_conexao_remota(MainWindow&) { record("exibir_conexao_remota"); }
void abrir_atualizacoes(MainWindow&) { record("abrir_atualizacoes"); }

namespace {

constexpr int CHECK_UPDATES_MS = 2000;

struct CheckUpdatesState {
    bool running = false;  // _check_updates_running
};

void apply_local_observation(MainWindow& w, const std::optional<std::string>& lido) {
    w.feature_state<CheckUpdatesState>().running = false;
    if (!lido) return;
    const std::string& texto = *lido;
    // An empty or missing file never clears anything: not an observation someone
    // set, nor what the box shows before the first observation arrives.
    if (texto.empty()) return;
    if (w.last_loaded_obs && *w.last_loaded_obs == texto) return;
    w.last_loaded_obs = texto;
    w.observacoes_descida = texto;
    QPlainTextEdit* caixa = w.lbl_observacoes_view;
    if (!caixa || obs_file::typing_hold_active(w) || caixa->hasFocus()) return;
    if (caixa->toPlainText().toStdString() != texto) caixa->setPlainText(QString::fromStdString(texto));
}

void local_observation_poll(MainWindow& w) {
    if (!w.timers.owner_alive()) return;
    auto& state = w.feature_state<CheckUpdatesState>();
    auto rearm = [&w] { w.timers.after(CHECK_UPDATES_MS, [&w] { local_observation_poll(w); }); };
    if (state.running) {
        rearm();
        return;
    }
    state.running = true;
    try {
        std::thread([post = w.timers.poster(), wp = &w] {
            std::optional<std::string> lido;
            try {
                lido = obs_file::read_observation();
            } catch (...) {}
            post([wp, lido] { apply_local_observation(*wp, lido); });
        }).detach();
    } catch (...) {
        state.running = false;
    }
    rearm();
}

}  // namespace

// The deferred load starts the poll once; it re-arms itself every 2 s.
void check_updates(MainWindow& w) {
    record("check_updates");
    local_observation_poll(w);
}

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
