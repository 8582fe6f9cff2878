// The observation pull and the record-file watcher of the main window.

#include "ui/cloud_link/ui_ops_sync.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/documents/observation_file.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

constexpr double kObsRequestTimeoutS = 10.0;

std::atomic<int> g_watch_period_ms{kWatchCsvEveryMs};
std::atomic<SyncClock> g_clock{nullptr};

double now() {
    const SyncClock c = g_clock.load();
    return c ? c() : obs_file::now_epoch();
}

// What the server holds: the text trimmed and upper-cased ("" when missing),
// its colour when one came; nothing on any failure or another status.
struct ServerObservation {
    std::string texto;
    std::optional<std::string> cor;
};

std::optional<ServerObservation> fetch_server_observation() {
    std::string base = text::trim(config::server_url());
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return std::nullopt;
    const std::string company = db_server_sync::_get_local_company_id();
    const std::string url =
        base + "/api/descida/order?species=" + text::url_quote("Bovino") + "&company_id=" + text::url_quote(company);
    const auto reply = http_client::get(url, db_server_sync::_api_headers(), kObsRequestTimeoutS);
    if (!reply.error.empty() || reply.status != 200) return std::nullopt;
    const auto body = reply.json();
    if (!body || !body->is_object()) return std::nullopt;
    ServerObservation out;
    if (auto it = body->find("observacoes"); it != body->end() && it->is_string())
        out.texto = text::upper(text::trim(it->get<std::string>()));
    if (auto it = body->find("obs_color"); it != body->end() && it->is_string() && !it->get<std::string>().empty())
        out.cor = it->get<std::string>();
    return out;
}

// UI thread: the server's text becomes the live observation.
void apply_server_observation(MainWindow& w, const ServerObservation& obs) {
    // An empty server text never clears a local one; a local text whose push
    // is still being retried wins over whatever the server holds.
    if (obs.texto.empty() || w._obs_push_pending) return;
    if (obs.texto == w.observacoes_descida) return;
    w.observacoes_descida = obs.texto;
    w.last_loaded_obs = obs.texto;
    if (obs.cor) w.observacoes_descida_cor = obs.cor;
    if (auto r = obs_file::write_observation(obs.texto); !r.ok) logging_config::log_ignored(r.message);
    _apply_observation_to_field(w, obs.texto, obs.cor);
}

// Someone typing a search or editing a cell keeps the grid (and its selection)
// as it is. The entry form's fields hold nothing: the cursor rests there all
// day, and a reload never touches them.
bool typing_in_grid(MainWindow& w) {
    QWidget* f = QApplication::focusWidget();
    if (!f) return false;
    if (f == w.entrada_busca_ferro.data() || f == w.entrada_busca_curral.data()) return true;
    const bool text_widget = qobject_cast<const QLineEdit*>(f) || qobject_cast<const QPlainTextEdit*>(f) ||
                             qobject_cast<const QTextEdit*>(f) || qobject_cast<const QAbstractSpinBox*>(f);
    return text_widget && w.treeview_dados && w.treeview_dados->isAncestorOf(f);
}

std::string trimmed_text(const QLineEdit* e) { return e ? text::trim(e->text().toStdString()) : std::string(); }

double mtime_of(const fs::path& p) {
    const auto t = fs::last_write_time(p);
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Whether the file changed since the last look (its new time is kept).
bool changed_since_last_look(MainWindow& w, const std::optional<fs::path>& p) {
    if (!p || p->empty() || !fs::exists(*p)) return false;
    const double t = mtime_of(*p);
    double& known = w._csv_mtime_map[p->string()];
    if (t == known) return false;
    known = t;
    return true;
}

void watch_loop(MainWindow& w) {
    _watch_csv_pass(w);
    if (w.timers.owner_alive()) w.timers.after(g_watch_period_ms.load(), [&w] { watch_loop(w); });
}

}  // namespace

void _set_watch_csv_period_ms(int ms) { g_watch_period_ms = ms > 0 ? ms : kWatchCsvEveryMs; }
void _set_sync_clock(SyncClock clock) { g_clock = clock; }

void _apply_observation_to_field(MainWindow& w, const std::string& texto, const std::optional<std::string>& cor) {
    QPlainTextEdit* caixa = w.lbl_observacoes_view;
    if (!caixa || obs_file::typing_hold_active(w) || caixa->hasFocus()) return;
    if (text::upper(text::trim(caixa->toPlainText().toStdString())) == texto) return;
    caixa->setPlainText(QString::fromStdString(texto));
    if (cor) {
        QPalette p = caixa->palette();
        p.setColor(QPalette::Text, QColor(QString::fromStdString(*cor)));
        caixa->setPalette(p);
    }
}

void sync_observations_from_server(MainWindow& w) {
    cloud_link_calls::record("sync_observations_from_server");
    auto& st = w.feature_state<ObsSyncState>();
    if (st.running->exchange(true)) return;
    // The next pull starts in 15 s even when this one still waits for the server.
    w.timers.cancel(w._obs_sync_after_id);
    w._obs_sync_after_id = w.timers.after(kObsSyncEveryMs, [&w] { _reset_and_restart_obs_sync(w); });
    // While someone types the observation nothing is asked: their text wins.
    if (obs_file::typing_hold_active(w) || w._obs_push_pending) {
        *st.running = false;
        return;
    }
    auto running = st.running;
    try {
        std::thread([running, post = w.timers.poster(), wp = &w] {
            std::optional<ServerObservation> obs;
            try {
                obs = fetch_server_observation();
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
            if (obs) post([wp, o = *obs] { apply_server_observation(*wp, o); });
            *running = false;
        }).detach();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        *running = false;
    }
}

void _reset_and_restart_obs_sync(MainWindow& w) {
    w._obs_sync_after_id = 0;
    *w.feature_state<ObsSyncState>().running = false;
    sync_observations_from_server(w);
}

void _schedule_render_csv_push(MainWindow& w, const fs::path& csv_path, const std::string& species_label) {
    try {
        const double t = now();
        const std::string key = csv_path.string();
        if (auto it = w._render_last_csv_push.find(key);
            it != w._render_last_csv_push.end() && t - it->second < kRenderPushGapS)
            return;
        w._render_last_csv_push[key] = t;
        cloud_link_calls::record("_schedule_render_csv_push(" + species_label + ")");
        // The full push uploads every file; it runs in the background.
        std::thread([] { db_server_sync::enviar_ambas_especies_async(); }).detach();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

void _watch_csv_pass(MainWindow& w) {
    auto& st = w.feature_state<WatchCsvState>();
    if (st.running) return;
    st.running = true;
    try {
        bool changed = false;
        for (const char* sp : {"Bovino", "Suíno"}) {
            try {
                const auto p = config::get_csv_path(sp);
                if (changed_since_last_look(w, p)) {
                    changed = true;
                    _schedule_render_csv_push(w, *p, sp);
                }
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
        }
        // The grid also shows the general record file and the scale's session
        // file, where a phone's weighing lands: their changes reload it too.
        for (const auto& p : {database::_get_company_global_csv_or_global(),
                              std::optional<fs::path>(config::globals().BALANCA_SESSION_FILE)}) {
            try {
                if (changed_since_last_look(w, p)) changed = true;
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
        }
        const double t = now();
        if (changed && t - st.reload_at >= kWatchReloadGapS) {
            if (!typing_in_grid(w))
                carregar_dados_treeview(w, trimmed_text(w.entrada_busca_ferro), trimmed_text(w.entrada_busca_curral));
            atualizar_estatisticas(w);
            st.reload_at = t;
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    st.running = false;
}

void watch_csv_updates(MainWindow& w) {
    cloud_link_calls::record("watch_csv_updates");
    watch_loop(w);
}

}  // namespace ui
