// Recording bodies of the cloud link's window operations.

#include <QApplication>

#include "cloud_link.hpp"
#include "ui/main_window.hpp"

namespace ui {

using cloud_link_calls::record;

// The widget and the string are ignored. The flag only picks which text is recorded, and the
// answer is false either way, so a caller never sees a successful pairing.
bool run_pairing(QWidget*, const std::string&, bool forced) {
    record(forced ? "run_pairing(forced)" : "run_pairing");
    return false;
}

void on_close(MainWindow&) {
    record("on_close");
    // Asks the running event loop to end with code 0 and returns at once; the window is not
    // destroyed here.
    QApplication::exit(0);
}

void start_mobile_server(MainWindow&) { record("start_mobile_server"); }
void iniciar_conexao_servidor(MainWindow&) { record("iniciar_conexao_servidor"); }
void _schedule_remote_provider_watchdog(MainWindow&) { record("_schedule_remote_provider_watchdog"); }
void sync_observations_from_server(MainWindow&) { record("sync_observations_from_server"); }
void check_updates(MainWindow&) { record("check_updates"); }
void watch_csv_updates(MainWindow&) { record("watch_csv_updates"); }
// The bool is dropped, so unlike run_pairing's forced flag, true and false leave the same record.
void _check_desktop_update_async(MainWindow&, bool) { record("_check_desktop_update_async"); }
void _schedule_pairing_watchdog(MainWindow&) { record("_schedule_pairing_watchdog"); }
void _schedule_periodic_token_check(MainWindow&) { record("_schedule_periodic_token_check"); }
void _open_pairing_window(MainWindow&) { record("_open_pairing_window"); }
void exibir_conexao_remota(MainWindow&) { record("exibir_conexao_remota"); }
void abrir_atualizacoes(MainWindow&) { record("abrir_atualizacoes"); }

}  // namespace ui
