#pragma once
// The cloud link's windows and the operations it adds to the main window:
// pairing, remote access, updates, the web server's start and the close path.
// Until the cloud link is built, each body but the close path only records that
// it was called (cloud_link_calls in sync/cloud_link.hpp).

#include <string>

class QWidget;

namespace ui {

class MainWindow;

// Shows the pairing window (its own event loop without a parent); true when a
// pairing was completed and saved.
bool run_pairing(QWidget* parent, const std::string& server_url, bool forced);

void on_close(MainWindow& w);
void start_mobile_server(MainWindow& w);
void iniciar_conexao_servidor(MainWindow& w);
void _schedule_remote_provider_watchdog(MainWindow& w);
void sync_observations_from_server(MainWindow& w);
void check_updates(MainWindow& w);
void watch_csv_updates(MainWindow& w);
void _check_desktop_update_async(MainWindow& w, bool manual_notice = false);
void _schedule_pairing_watchdog(MainWindow& w);
void _schedule_periodic_token_check(MainWindow& w);
void _open_pairing_window(MainWindow& w);
void exibir_conexao_remota(MainWindow& w);
void abrir_atualizacoes(MainWindow& w);
// The "company_id" of the paired company file read as plain JSON, or "".
std::string _load_company_id();
}  // namespace ui
