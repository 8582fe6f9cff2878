#pragma once
// The "Conexão Tunnel" dialog of the options menu: the office chooses how the
// web apps are reached from outside, switches remote access on or off,
// reconnects, and reads the public address to hand to phone users.
// `exibir_conexao_remota` is declared in cloud_link_ops.hpp.
//
// The dialog drives the desktop's tunnel manager (sync/desktop_tunnel_manager)
// and shows its progress. Every request and every wait for the manager runs on
// a thread of its own; the threads change widgets only through the window's UI
// timers, and each change first checks that its widget still exists, so a
// dialog closed during a connection is left alone (the connection goes on).

#include <QPointer>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ui/kit/ui_var.hpp"

class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

class MainWindow;

// What the public IP read stores when no address came.
inline constexpr const char* kSemIpPublico = "Não foi possível obter IP";

// The dialog's state on the window (feature_state<RemoteAccessState>()).
struct RemoteAccessState {
    std::string tunnel_password;         // the last public IP read (what a tunnel page may ask for)
    StringVar provider_var;              // the combo's provider
    BoolVar provider_persist_var{true};  // "Manter provedor"
    QPointer<QPushButton> btn_reconnect;

    QPointer<QDialog> dialog;
    QPointer<QLabel> status, address, provider_line, password_value;
    QPointer<QComboBox> combo;
    QPointer<QLineEdit> entry;
    QPointer<QPushButton> btn_save;
    QPointer<QFrame> password_panel;
    // The newest connection attempt; an older attempt's thread stops waiting
    // and its results are dropped. Shared with the threads.
    std::shared_ptr<std::atomic<long>> _connect_req_id = std::make_shared<std::atomic<long>>(0);
};

// The waits of the dialog, in seconds (the placeholder's in milliseconds).
struct RemoteAccessTimings {
    double health_timeout = 1.5;  // each local /health check
    double server_pause = 1.2;    // after asking the local server to start
    double status_period = 1.0;   // between two readings of the manager's status
    double wait_long = 60.0;      // the wait for an address: Cloudflare and Servidor
    double wait_short = 45.0;     // the wait for an address: other providers
    double ip_timeout = 5.0;      // the public IP echo
    int placeholder_ms = 500;     // the placeholder set once more after opening
};
// Tests: other waits (nothing: the defaults above).
void _set_remote_access_timings(std::optional<RemoteAccessTimings> timings);
RemoteAccessTimings _remote_access_timings();

// The placeholder of the entry for a provider.
std::string _placeholder_for_provider(const std::string& provider);
// "Erro: " + the first 40 characters (code points, never bytes) + "...".
std::string _texto_erro_curto(const std::string& error);
// Asks PUBLIC_IP_ECHO_URL for this machine's public IPv4 address: https only
// (plain http to a loopback address only under OUTGOING_ALLOW_LOOPBACK), at
// most 64 bytes of answer, which trimmed must be a dotted IPv4 address.
// Nothing on any failure. Blocking: never on the UI thread.
std::optional<std::string> _fetch_public_ip(double timeout_seconds = 5.0);

// UI thread: a connection attempt with the row's choice (the second button's
// action, and what opening and "Salvar/Reconectar" end with).
void _iniciar_conexao_remota(MainWindow& w);
// UI thread: "Salvar/Reconectar".
void _salvar_e_reconectar(MainWindow& w);
// UI thread: the connected state for an address and a provider.
void _mostrar_conectado(MainWindow& w, const std::string& url, const std::string& provider);
// UI thread: the error state (widgets only while the dialog exists).
void _mostrar_erro_conexao(MainWindow& w, const std::string& error);

}  // namespace ui
