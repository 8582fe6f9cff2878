// The cloud link's window operations kept here: the close path, the local
// servers' start, the observation poll, the pairing watchdog and the token
// check. Each records its call (cloud_link_calls in sync/cloud_link.hpp), which
// the tests read to follow the window's start-up.

#include <QApplication>

#include <QPlainTextEdit>

#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/local_servers.hpp"
#include "ui/cloud_link/tunnel_control.hpp"
#include "ui/cloud_link/ui_ops_sync.hpp"

#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/pairing.hpp"
#include "ui/documents/observation_file.hpp"
#include "ui/documents/rh_descida.hpp"
#include "ui/main_window.hpp"

namespace ui {

using cloud_link_calls::record;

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
    // No tunnel, channel server or tunnel client outlives the window: no
    // watchdog pass or start-up of the window's own reaches the manager after
    // it is stopped.
    _end_remote_provider_control(w);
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
    _apply_observation_to_field(w, texto, std::nullopt);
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

// ---- the link to the company ----

namespace {

constexpr int kWatchdogFirstMs = 5'000;
constexpr int kWatchdogEveryMs = 10'000;
constexpr int kTokenCheckSecondMs = 3'600'000;  // one hour after the start
constexpr int kTokenCheckEveryMs = 86'400'000;  // then once a day
constexpr double kTokenCheckTimeout = 20.0;

std::atomic<bool> g_watch_enabled{true};

struct PairingState {
    TimerId _pairing_watchdog_after_id = 0;
    bool _pairing_window_open = false;
    bool _token_check_running = false;
    TimerId _token_check_after_id = 0;
};

PairingState& pairing_state(MainWindow& w) { return w.feature_state<PairingState>(); }

std::string trimmed_member(const Json& cfg, const char* key) {
    return cfg.is_object() ? text::trim(json_utils::get_text(cfg, key)) : "";
}

// Lost: re-pairing was asked for, or a company is named without its token. A
// file without a company is the start-up's business, not the watchdog's.
bool link_lost() {
    if (pairing::is_pairing_required()) return true;
    const Json cfg = secure_store::load_company_config();
    return !trimmed_member(cfg, "company_id").empty() && trimmed_member(cfg, "api_token").empty();
}

void pairing_watchdog_run(MainWindow& w) {
    auto& st = pairing_state(w);
    st._pairing_watchdog_after_id = 0;
    try {
        if (link_lost()) _force_pairing_block(w);
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Falha no watchdog de pareamento: {}", e.what());
    }
    // A forced window runs nested in the loop: the next look comes after it closed.
    if (w.timers.owner_alive()) {
        w.timers.cancel(st._pairing_watchdog_after_id);
        st._pairing_watchdog_after_id = w.timers.after(kWatchdogEveryMs, [&w] { pairing_watchdog_run(w); });
    }
}

void start_token_check_thread() {
    try {
        std::thread([] { _run_token_check(); }).detach();
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Exceção ignorada em token check: {}", e.what());
    }
}

void daily_token_check(MainWindow& w) {
    auto& st = pairing_state(w);
    st._token_check_after_id = 0;
    start_token_check_thread();
    if (w.timers.owner_alive())
        st._token_check_after_id = w.timers.after(kTokenCheckEveryMs, [&w] { daily_token_check(w); });
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void _set_pairing_watch_enabled(bool enabled) { g_watch_enabled = enabled; }

void _schedule_pairing_watchdog(MainWindow& w) {
    record("_schedule_pairing_watchdog");
    if (!g_watch_enabled) return;
    auto& st = pairing_state(w);
    w.timers.cancel(st._pairing_watchdog_after_id);
    st._pairing_watchdog_after_id = w.timers.after(kWatchdogFirstMs, [&w] { pairing_watchdog_run(w); });
}

void _force_pairing_block(MainWindow& w) {
    auto& st = pairing_state(w);
    if (st._pairing_window_open) return;
    st._pairing_window_open = true;
    QPointer<QMainWindow> root = w.janela_principal;
    if (root) root->hide();
    bool paired = false;
    try {
        paired = run_pairing(root, "", true);
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Falha na janela de vínculo: {}", e.what());
    }
    st._pairing_window_open = false;
    if (!paired) {
        // No way on without a link: the program ends as its close button ends it.
        on_close(w);
        return;
    }
    pairing::clear_pairing_required();
    if (root) root->show();
    _start_remote_provider_if_needed(w, true);
}

void _open_pairing_window(MainWindow& w) {
    record("_open_pairing_window");
    auto& st = pairing_state(w);
    if (st._pairing_window_open) return;
    st._pairing_window_open = true;
    bool paired = false;
    try {
        paired = run_pairing(w.janela_principal, "", false);
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Falha na janela de vínculo: {}", e.what());
    }
    st._pairing_window_open = false;
    if (!paired) return;
    pairing::clear_pairing_required();
    _start_remote_provider_if_needed(w, true);
}

void _schedule_periodic_token_check(MainWindow& w) {
    record("_schedule_periodic_token_check");
    if (!g_watch_enabled) return;
    auto& st = pairing_state(w);
    if (st._token_check_running) return;
    st._token_check_running = true;
    start_token_check_thread();
    st._token_check_after_id = w.timers.after(kTokenCheckSecondMs, [&w] { daily_token_check(w); });
}

void _run_token_check() {
    auto log = logging_config::get_logger();
    try {
        const Json cfg = secure_store::load_company_config();
        const std::string company = text::upper(trimmed_member(cfg, "company_id"));
        const std::string token = trimmed_member(cfg, "api_token");
        if (company.empty() || token.empty()) return;
        bool due = false;
        try {
            due = pairing::token_check_due();
        } catch (...) {}
        if (!due) return;
        // The id is encoded: a company id is a safe segment, but a hand-edited
        // file must not add parameters of its own.
        const auto reply =
            http_client::get(pairing::get_server_url() + "/api/desktop/base?company_id=" + text::url_quote(company),
                             {{"X-API-Token", token}}, kTokenCheckTimeout);
        if (!reply.error.empty()) {
            log->warn("Token check adiado (rede): {}", reply.error);
            return;
        }
        if (reply.status == 200) {
            pairing::set_last_token_check(epoch_now());
        } else if (reply.status == 401) {
            pairing::mark_pairing_required();
        } else {
            log->warn("Token check adiado (status {})", reply.status);
        }
    } catch (const std::exception& e) {
        log->warn("Exceção ignorada em token check: {}", e.what());
    }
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
