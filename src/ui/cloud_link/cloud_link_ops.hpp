#pragma once
// The cloud link's windows and the operations it adds to the main window:
// pairing, remote access, updates, the web server's start and the close path.
// Each records its call (cloud_link_calls in sync/cloud_link.hpp); the bodies
// live in the files of their areas (tunnel_control, remote_access_dialog,
// update_check, ui_ops_sync, local_servers) and here.

#include <string>

class QWidget;

namespace ui {

class MainWindow;

// Shows the pairing window (pairing_window.hpp; a window of its own without a
// parent, else modal over it) and waits until it closes; true when a pairing
// was completed and saved. An empty server_url is the configured server.
bool run_pairing(QWidget* parent = nullptr, const std::string& server_url = "", bool forced = false);

void on_close(MainWindow& w);
void start_mobile_server(MainWindow& w);
void iniciar_conexao_servidor(MainWindow& w);
void _schedule_remote_provider_watchdog(MainWindow& w);
void sync_observations_from_server(MainWindow& w);
void check_updates(MainWindow& w);
void watch_csv_updates(MainWindow& w);
void _check_desktop_update_async(MainWindow& w, bool manual_notice = false);
// ---- the link to the company: re-pairing watchdog and weekly token check ----
// The watchdog looks at the paired company file 5 s after it is armed, then
// every 10 s while the window exists: a lost link (re-pairing asked for, or a
// company without its token) forces the pairing window over the hidden main
// window.
void _schedule_pairing_watchdog(MainWindow& w);
// Hides the main window and shows the forced pairing window: paired, the
// window comes back and the remote access restarts; cancelled, the program
// ends through on_close. Nothing while a pairing window is open.
void _force_pairing_block(MainWindow& w);
// The menu's "Re-vincular Desktop": the pairing window over the visible main
// window; a cancel changes nothing.
void _open_pairing_window(MainWindow& w);
// Once per window: one token check now, one an hour later, then one a day,
// each on a thread of its own.
void _schedule_periodic_token_check(MainWindow& w);
// One token check: when 7 days have passed since the last good one, asks the
// hosted server whether the stored token still holds (200: a new period; 401:
// re-pairing; anything else: logged, nothing changes). Blocking; any thread.
void _run_token_check();
// Tests: the watchdog and the token check arm nothing (their calls are still
// recorded) while this is off; on by default.
void _set_pairing_watch_enabled(bool enabled);
// Starts the remote access when it is due (force: restart it now, e.g. after
// a new pairing, so the desktop registers again with the new token).
void _start_remote_provider_if_needed(MainWindow& w, bool force = false);
void exibir_conexao_remota(MainWindow& w);
void abrir_atualizacoes(MainWindow& w);
// The "company_id" of the paired company file read as plain JSON, or "".
std::string _load_company_id();
}  // namespace ui
