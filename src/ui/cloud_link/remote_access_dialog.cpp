// The remote-access dialog (see remote_access_dialog.hpp).

#include "ui/cloud_link/remote_access_dialog.hpp"

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/net/ip_address.hpp"
#include "core/platform/background.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "sync/local_servers.hpp"
#include "sync/remote_config.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/desktop_base_registration.hpp"
#include "ui/cloud_link/remote_access.hpp"
#include "ui/cloud_link/tunnel_control.hpp"
#include "ui/kit/chevron_combo_box.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

constexpr const char* kOrange = "orange";
constexpr const char* kGreen = "green";
constexpr const char* kRed = "red";
constexpr const char* kAddressColour = "#2ecc71";
constexpr const char* kPanelText = "#856404";
// The dialog's 640 px width less its 30 px left and right margins leaves 580 px for the address
// before it wraps.
constexpr int kAddressWrap = 580;
constexpr std::size_t kErrorChars = 40;

auto log() { return logging_config::get_logger("remote_access_dialog"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// Guards the override below: tests set it from one thread while connection threads read it. Being
// a function-local static, it is built on first use, whatever the initialisation order of other
// globals.
std::mutex& timings_mutex() {
    static std::mutex m;
    return m;
}
std::optional<RemoteAccessTimings>& timings_override() {
    static std::optional<RemoteAccessTimings> t;
    return t;
}

desktop_tunnel_manager::DesktopTunnelManager& manager() { return desktop_tunnel_manager::desktop_tunnel_manager(); }

// ---- widgets (UI thread) ----

// Labels show what peers and launchers say as text, never as markup.
QLabel* plain(QWidget* parent, const std::string& text, const UiFont& font, const QString& colour = {}) {
    QLabel* l = rotulo(parent, q(text), font, colour);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A null colour keeps the label's present style. A given one replaces the whole style sheet, which
// is why the transparent background is repeated each time. The QPointer is null once the dialog
// has destroyed the label, and the call then does nothing.
void set_label(const QPointer<QLabel>& label, const std::string& text, const char* colour = nullptr) {
    if (!label) return;
    label->setText(q(text));
    if (colour) label->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
}

void set_button(RemoteAccessState& st, const char* text, bool enabled) {
    if (!st.btn_reconnect) return;
    st.btn_reconnect->setText(QString::fromUtf8(text));
    st.btn_reconnect->setEnabled(enabled);
}

void apply_placeholder(RemoteAccessState& st) {
    if (st.entry) st.entry->setPlaceholderText(q(_placeholder_for_provider(st.provider_var.get())));
}

std::string entry_text(const RemoteAccessState& st) { return st.entry ? st.entry->text().toStdString() : ""; }

// The row's provider and value brought up to date, and put back into the widgets.
remote_config::Normalised normalise_row(MainWindow& w) {
    // Both comparisons avoid needless writes: setText would move the cursor and clear the undo
    // history. The value is trimmed before it is normalised but compared with the untrimmed text,
    // so " abc " normalised to "abc" is written back without its spaces.
    auto& st = w.feature_state<RemoteAccessState>();
    const remote_config::Normalised n =
        _normalize_saved_remote_provider(w, st.provider_var.get(), text::trim(entry_text(st)));
    if (st.provider_var.get() != n.provider) st.provider_var.set(n.provider);
    if (st.entry && entry_text(st) != n.value) st.entry->setText(q(n.value));
    return n;
}

// ---- threads ----

// Up to `attempts` checks of the local app; after each failed one the window
// starts its server (on a thread of its own, while the window exists).
void ensure_local_app(const UiTimers::Poster& post, MainWindow* wp, int port, int attempts,
                      const RemoteAccessTimings& t) {
    // Nothing is returned, so the caller goes on whether or not the app ever answered. With the
    // default timings, three failed rounds take up to about 3 x (1.5 + 1.2) = 8.1 seconds.
    for (int i = 0; i < attempts; ++i) {
        if (background::exiting()) return;
        if (local_servers::_is_local_server_healthy(port, t.health_timeout)) return;
        post([wp] {
            std::thread([wp] {
                const background::Job job;
                try {
                    start_mobile_server(*wp);
                } catch (const std::exception& e) {
                    logging_config::log_ignored(e);
                }
            }).detach();
        });
        // The pause follows the last round too, giving the server just asked to start some time
        // before the caller moves on.
        if (!background::sleep_unless_exiting(t.server_pause)) return;
    }
}

// The text a manager status is shown with ("" when none).
std::string status_text(const std::string& status, const std::string& provider) {
    // "connected" gets a text of its own because run_attempt asks for one only while there is no
    // address yet. Unknown states and "error" give "", which leaves the label as it was.
    if (status == "starting") return "Iniciando " + provider + "...";
    if (status == "connected") return "Conectado: " + provider;
    if (status == "idle") return "Provedor remoto desativado.";
    if (status == "stopped") return "Túnel parado.";
    return "";
}

// What the UI thread read from the row and the window when the attempt began. The connection
// thread works from this copy, so later edits in the dialog do not reach an attempt already
// running.
struct Attempt {
    std::string provider, value;
    bool persist = false;
    int port = 8000;
    std::map<std::string, int> ports;
    long id = 0;
    std::shared_ptr<std::atomic<long>> newest;
    // Starting another attempt raises the shared counter: with newest at 2, the attempt whose id
    // is 1 is no longer current.
    bool current() const { return newest->load() == id; }
};

// The connection thread: the public IP, the local app, the manager's restart
// and the wait for an address. Each result goes to the UI thread, where it is
// dropped when a newer attempt began.
void run_attempt(const UiTimers::Poster& post, MainWindow* wp, const Attempt& a) {
    const background::Job job;
    const RemoteAccessTimings t = _remote_access_timings();
    // The check runs on the UI thread when the result is delivered, not when it is posted. New
    // attempts are numbered on that same thread, so none can begin between the check and the
    // widget change.
    auto to_ui = [post, wp, a](std::function<void(MainWindow&)> fn) {
        post([wp, a, fn] {
            if (a.current()) fn(*wp);
        });
    };
    // With no provider there is nothing to wait for: the manager is not called, the button comes
    // back, and the "Selecione um provedor" text set by _iniciar_conexao_remota stays.
    if (a.provider.empty()) {
        to_ui([](MainWindow& w) { set_button(w.feature_state<RemoteAccessState>(), "Reconectar", true); });
        return;
    }
    // Read before the tunnel starts, so that the value is posted ahead of the _mostrar_conectado
    // call that displays it. A failed read stores the "no IP" text rather than an empty string,
    // and the attempt continues.
    const std::string ip = _fetch_public_ip(t.ip_timeout).value_or(kSemIpPublico);
    to_ui([ip](MainWindow& w) { w.feature_state<RemoteAccessState>().tunnel_password = ip; });
    ensure_local_app(post, wp, a.port, 3, t);
    // The steps above can take many seconds. Without this check a superseded attempt would still
    // restart the manager with its old provider and undo the newer choice.
    if (!a.current() || background::exiting()) return;

    std::string shown = a.provider, last_shown, last_error;
    try {
        manager().configure_and_restart(a.provider, a.value, a.persist, a.port, a.ports);
        // With the defaults these two providers get 60 seconds and the others 45. The names must
        // match the combo's items exactly, or the shorter wait applies.
        const bool long_wait = a.provider == "Cloudflare" || a.provider == "Servidor";
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(long_wait ? t.wait_long : t.wait_short);
        while (std::chrono::steady_clock::now() < deadline) {
            // Leaves without an error message, since the labels and the button now belong to the
            // newer attempt.
            if (!a.current()) return;
            // A copy taken under the manager's lock: nothing here waits while it is held.
            const desktop_tunnel_manager::Status st = manager().get_status("app");
            const platform::ChildProcess process = manager().get_process("app");
            // Refreshed on every round, so the window holds the process the manager has now; an
            // invalid one clears the field instead of leaving an earlier process there.
            to_ui([process](MainWindow& w) {
                if (process.valid()) w.lt_process = process;
                else w.lt_process.reset();
            });
            // The manager's own provider name wins over the requested one; the latter fills in
            // while the manager reports none.
            shown = st.provider.empty() ? a.provider : st.provider;
            // Tested before the error state, so an address that is already available counts as
            // success even when the status also carries an error.
            if (!st.public_url.empty()) {
                to_ui([url = st.public_url, shown](MainWindow& w) {
                    w.public_url_cache = url;
                    _mostrar_conectado(w, url, shown);
                });
                return;
            }
            // An error state without a message does not end the wait: the loop reads on until a
            // message, an address or the deadline comes.
            if (st.status == "error" && !st.last_error.empty()) {
                to_ui([e = st.last_error](MainWindow& w) { _mostrar_erro_conexao(w, e); });
                return;
            }
            // Overwritten on every round, empty text included, so an error that has since cleared
            // is not reported at the deadline.
            last_error = st.last_error;
            const std::string text = status_text(st.status, shown);
            // Posts only when the text changes: thirty readings of "starting" in a row give one
            // label update.
            if (!text.empty() && text != last_shown) {
                last_shown = text;
                to_ui([text](MainWindow& w) { set_label(w.feature_state<RemoteAccessState>().status, text, kOrange); });
            }
            if (!background::sleep_unless_exiting(t.status_period)) return;
        }
    } catch (const std::exception& e) {
        // A failure of the restart or of a status reading joins the deadline's path below, so the
        // user sees an error and the button is enabled again.
        last_error = e.what();
    }
    // Without a reported error the message names the provider, for example "Falha ao obter URL com
    // Cloudflare."
    const std::string error = !last_error.empty() ? last_error : "Falha ao obter URL com " + shown + ".";
    to_ui([error](MainWindow& w) { _mostrar_erro_conexao(w, error); });
}

// The opening's check that the local server runs.
void check_local_app_at_opening(MainWindow& w) {
    const UiTimers::Poster post = w.timers.poster();
    MainWindow* wp = &w;
    const int port = w.server_port;
    // The port is copied on the UI thread before the thread starts. This check carries no attempt
    // number, so reconnecting does not stop it; with the defaults it ends after at most about 2 x
    // 2.7 = 5.4 seconds.
    std::thread([post, wp, port] {
        const background::Job job;
        ensure_local_app(post, wp, port, 2, _remote_access_timings());
    }).detach();
}

// Fills the row from the saved choice: a persisted provider with its value and
// the box ticked; no file at all: the default provider, box ticked; a file not
// persisted, or one that cannot be read: the default provider, box clear.
void fill_from_saved_choice(MainWindow& w) {
    auto& st = w.feature_state<RemoteAccessState>();
    std::string provider = _get_default_remote_provider(w), value;
    bool persist = true;
    std::error_code ec;
    // The error_code overload does not throw. A lookup that fails reads as no file, which gives
    // the default provider with the box ticked.
    if (std::filesystem::exists(manager().config_path(), ec)) {
        const remote_config::Choice saved = manager().load_config();  // writes a migrated provider back
        // A file marked as persisted but with an empty provider counts as not persisted: the
        // default provider appears, the box is clear and the saved value is not shown.
        persist = saved.persist_provider && !saved.provider.empty();
        if (persist) {
            provider = saved.provider;
            value = saved.config_value;
        }
    }
    st.provider_var.set(provider);
    st.provider_persist_var.set(persist);
    if (st.entry) st.entry->setText(q(value));
}

// Creates the widgets as children of the dialog and keeps QPointers to them in the window's state,
// so they turn null together when the dialog is destroyed. The bindings at the end tie the combo
// and the box to the state's variables; the caller then fills in the saved choice.
QDialog* build_dialog(MainWindow& w) {
    auto& st = w.feature_state<RemoteAccessState>();
    QDialog* dlg = janela_popup(w.janela_principal, "janela_conexao_remota", "Conexão Tunnel", 640, 440);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(30, 20, 30, 20);
    col->setSpacing(8);

    auto* heading = plain(dlg, "Conexão Tunnel", {"Arial", 22, true});
    heading->setAlignment(Qt::AlignCenter);
    col->addWidget(heading);
    auto* sub = plain(dlg, "Acesso remoto do aplicativo pela internet", {"Arial", 14, false}, "gray");
    sub->setAlignment(Qt::AlignCenter);
    col->addWidget(sub);
    col->addSpacing(10);

    st.status = plain(dlg, "Iniciando conexão...", {"Arial", 16, true});
    st.status->setObjectName("remoto_status");
    st.status->setAlignment(Qt::AlignCenter);
    st.status->setWordWrap(true);
    set_label(st.status, "Iniciando conexão...", kOrange);
    col->addWidget(st.status);
    st.address = plain(dlg, "", {"Arial", 14, false}, kAddressColour);
    st.address->setObjectName("remoto_endereco");
    st.address->setAlignment(Qt::AlignCenter);
    st.address->setWordWrap(true);
    st.address->setMaximumWidth(kAddressWrap);
    st.address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(st.address);
    st.provider_line = plain(dlg, "", {"Arial", 14, false}, "gray");
    st.provider_line->setObjectName("remoto_provedor");
    st.provider_line->setAlignment(Qt::AlignCenter);
    col->addWidget(st.provider_line);
    col->addSpacing(10);

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(plain(dlg, "Provedor:", {"Arial", 14, false}));
    auto* combo = new ChevronComboBox(dlg);
    combo->setObjectName("remoto_combo");
    // The empty item stands for no provider. The other texts are also the values compared in
    // run_attempt and _placeholder_for_provider, so renaming one here means changing those
    // comparisons too.
    combo->addItems({"", "Localtunnel", "Cloudflare", "Servidor"});
    combo->setFixedWidth(140);
    st.combo = combo;
    row->addWidget(combo);
    auto* persist = new CaixaMarcacao("Manter provedor", dlg);
    persist->setObjectName("remoto_manter");
    row->addWidget(persist);
    st.entry = new QLineEdit(dlg);
    st.entry->setObjectName("remoto_config");
    st.entry->setFixedWidth(220);
    st.entry->setPlaceholderText(QString::fromUtf8("Config (Subdomínio/URL)"));
    row->addWidget(st.entry);
    row->addStretch(1);
    col->addLayout(row);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    st.btn_save = botao_cor(dlg, "Salvar/Reconectar", "#e67e22", "#d35400");
    st.btn_save->setObjectName("remoto_salvar");
    st.btn_save->setFixedSize(150, 34);
    buttons->addWidget(st.btn_save);
    st.btn_reconnect = botao_cor(dlg, "Reconectar", "#3B8ED0", "#36719F");
    st.btn_reconnect->setObjectName("remoto_reconectar");
    // Its longer texts ("Recarregar Conexão") widen it.
    st.btn_reconnect->setMinimumWidth(120);
    st.btn_reconnect->setFixedHeight(34);
    // Stays disabled until an attempt ends or a known address is shown; set_button enables it in
    // both cases.
    st.btn_reconnect->setEnabled(false);
    buttons->addWidget(st.btn_reconnect);
    buttons->addStretch(1);
    col->addLayout(buttons);
    col->addSpacing(6);

    st.password_panel = new QFrame(dlg);
    st.password_panel->setObjectName("remoto_painel_senha");
    // The object name confines the style to the panel itself. QLabel derives from QFrame, so a
    // bare QFrame selector would give each label inside its own background and rounded corners.
    st.password_panel->setStyleSheet("QFrame#remoto_painel_senha { background: #FFF3CD; border-radius: 5px; }");
    auto* panel = new QVBoxLayout(st.password_panel);
    panel->setContentsMargins(12, 8, 12, 8);
    st.password_value = plain(st.password_panel, "", {"Arial", 16, true}, kPanelText);
    st.password_value->setObjectName("remoto_senha");
    st.password_value->setAlignment(Qt::AlignCenter);
    st.password_value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    panel->addWidget(st.password_value);
    auto* hint =
        plain(st.password_panel, "(Digite isso se pedir senha ao abrir o link)", {"Arial", 13, false}, kPanelText);
    hint->setAlignment(Qt::AlignCenter);
    panel->addWidget(hint);
    st.password_panel->hide();
    col->addWidget(st.password_panel);
    col->addStretch(1);

    bind_combo_box(combo, st.provider_var);
    bind_check_box(persist, st.provider_persist_var);
    MainWindow* wp = &w;
    // The dialog is the context object here and below, so these connections end with it.
    QObject::connect(combo, &QComboBox::currentTextChanged, dlg,
                     [wp] { apply_placeholder(wp->feature_state<RemoteAccessState>()); });
    QObject::connect(st.btn_save, &QPushButton::clicked, dlg, [wp] { _salvar_e_reconectar(*wp); });
    QObject::connect(st.btn_reconnect, &QPushButton::clicked, dlg, [wp] { _iniciar_conexao_remota(*wp); });
    return dlg;
}

}  // namespace

void _set_remote_access_timings(std::optional<RemoteAccessTimings> timings) {
    std::lock_guard lock(timings_mutex());
    timings_override() = timings;
}

RemoteAccessTimings _remote_access_timings() {
    std::lock_guard lock(timings_mutex());
    return timings_override().value_or(RemoteAccessTimings{});
}

std::string _placeholder_for_provider(const std::string& provider) {
    // The match is exact; the empty choice, "Cloudflare" and unknown names get the optional text.
    if (provider == "Localtunnel") return "Subdomínio";
    if (provider == "Servidor") return "URL do Servidor (https://...)";
    return "Config (Opcional)";
}

std::string _texto_erro_curto(const std::string& error) {
    // Cutting by code point keeps an accented letter from being split in its UTF-8 bytes. The dots
    // are added even when nothing was cut: "timeout" becomes "Erro: timeout...".
    const std::u32string points = text::to_u32(error);
    return "Erro: " + text::from_u32(std::u32string_view(points).substr(0, kErrorChars)) + "...";
}

namespace {

// The whole answer a dotted IPv4 address ("203.0.113.7"): no IPv6 form, no
// other text.
bool dotted_ipv4(const std::string& text) {
    const auto address = ip_address::parse_address(text);
    return address && !address->v6 && text.find(':') == std::string::npos;
}

}  // namespace

std::optional<std::string> _fetch_public_ip(double timeout_seconds) {
    try {
        const std::string url = config::public_ip_echo_url();
        // Checked before the request, so a refused address is never contacted.
        if (!http_client::https_or_test_loopback(url)) {
            log()->warn("PUBLIC_IP_ECHO_URL recusado (https apenas): {}", url);
            return std::nullopt;
        }
        const auto r = http_client::perform({.method = "GET",
                                             .url = url,
                                             .connect_timeout_seconds = timeout_seconds,
                                             .timeout_seconds = timeout_seconds,
                                             .max_body = 64});
        // A status other than 200 means no address, even if the body happens to hold one.
        if (!r.error.empty() || r.status != 200) return std::nullopt;
        const std::string ip = text::trim(r.body);
        if (!dotted_ipv4(ip)) return std::nullopt;
        return ip;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

void _iniciar_conexao_remota(MainWindow& w) {
    auto& st = w.feature_state<RemoteAccessState>();
    // Cleared first, so a dialog reopened during this attempt does not present the previous
    // address as connected; exibir_conexao_remota would start a new attempt instead.
    w.public_url_cache.clear();
    const remote_config::Normalised n = normalise_row(w);
    if (n.provider.empty()) set_label(st.status, "Selecione um provedor para conectar.", kOrange);
    else set_label(st.status, "Iniciando " + n.provider + "...", kOrange);
    set_label(st.address, "");
    // The button stays disabled until the attempt reports an outcome. "Salvar/Reconectar" remains
    // enabled, which is how a newer attempt can overtake this one.
    set_button(st, "Conectando...", false);

    Attempt a;
    a.provider = n.provider;
    a.value = n.value;
    a.persist = st.provider_persist_var.get();
    a.port = _remote_app_port(w);
    a.ports = _remote_port_map(w);
    a.newest = st._connect_req_id;
    // Raised before the thread starts, so results of older attempts still waiting in the queue are
    // already dropped when they run. The counter begins at 0, so the first attempt is 1.
    a.id = ++*a.newest;
    const UiTimers::Poster post = w.timers.poster();
    MainWindow* wp = &w;
    try {
        std::thread([post, wp, a] {
            // An exception leaving a thread's function would terminate the program, so it is
            // caught inside the thread. The outer handler covers a different case, a thread that
            // could not be created.
            try {
                run_attempt(post, wp, a);
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
        }).detach();
    } catch (const std::exception& e) {
        _mostrar_erro_conexao(w, e.what());
    }
}

void _salvar_e_reconectar(MainWindow& w) {
    auto& st = w.feature_state<RemoteAccessState>();
    // A failed save is only logged. The connection below still works because it takes its choice
    // from the widgets, not from the file.
    try {
        const remote_config::Normalised n = normalise_row(w);
        manager().save_config(n.provider, n.value, st.provider_persist_var.get());
    } catch (const std::exception& e) {
        log()->warn("Erro salvar config: {}", e.what());
    }
    _iniciar_conexao_remota(w);
}

void _mostrar_conectado(MainWindow& w, const std::string& url, const std::string& provider) {
    auto& st = w.feature_state<RemoteAccessState>();
    set_label(st.status, "Conectado: " + provider, kGreen);
    set_label(st.address, "URL pública: " + url);
    set_label(st.provider_line, "Provedor: " + provider);
    set_button(st, "Recarregar Conexão", true);
    try {
        // Runs even when the dialog has been closed: the set_label and set_button calls above do
        // nothing without their widgets, but the address still has to be registered.
        _ensure_desktop_base_heartbeat(w, url);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    // The value is empty until an attempt has stored an IP read. After a failed read the panel
    // shows the "no IP" text in place of an address.
    if (!st.tunnel_password.empty() && st.password_value && st.password_panel) {
        st.password_value->setText(q("Senha do Túnel: " + st.tunnel_password));
        st.password_panel->show();
    }
}

void _mostrar_erro_conexao(MainWindow& w, const std::string& error) {
    log()->warn("Tunnel Error: {}", error);
    auto& st = w.feature_state<RemoteAccessState>();
    // The full error is logged before this return, so a failure after the dialog was closed still
    // leaves a trace; the label gets the shortened text.
    if (!st.dialog) return;
    set_label(st.status, _texto_erro_curto(error), kRed);
    set_label(st.address, "");
    set_label(st.provider_line, "Provedor: " + st.provider_var.get());
    set_button(st, "Tentar Novamente", true);
}

void exibir_conexao_remota(MainWindow& w) {
    cloud_link_calls::record("exibir_conexao_remota");
    auto& st = w.feature_state<RemoteAccessState>();
    // One dialog at a time: its widgets are the ones the threads update.
    if (st.dialog) {
        mostrar_janela(st.dialog);
        return;
    }
    QDialog* dlg = build_dialog(w);
    // Must be set before an attempt starts, because _mostrar_erro_conexao returns early without
    // it. The QPointer becomes null when the dialog is destroyed, and the next call then builds a
    // new one.
    st.dialog = dlg;
    check_local_app_at_opening(w);
    // Comes before any attempt, since _iniciar_conexao_remota reads the provider, the value and
    // the box from the row.
    fill_from_saved_choice(w);
    apply_placeholder(st);
    MainWindow* wp = &w;
    // With the dialog as context, the timer does not fire once the dialog is destroyed.
    QTimer::singleShot(_remote_access_timings().placeholder_ms, dlg,
                       [wp] { apply_placeholder(wp->feature_state<RemoteAccessState>()); });
    mostrar_janela(dlg);
    // A known address is shown without restarting the tunnel. The provider shown is the manager's,
    // which may differ from the one selected in the row; the row's is used when the manager has
    // none.
    if (!w.public_url_cache.empty()) {
        std::string provider = manager().get_status("app").provider;
        if (provider.empty()) provider = st.provider_var.get();
        _mostrar_conectado(w, w.public_url_cache, provider);
    } else {
        _iniciar_conexao_remota(w);
    }
    dlg->setFocus();
}

}  // namespace ui
