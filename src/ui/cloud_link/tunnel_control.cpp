// The main window's tunnel control (see tunnel_control.hpp).

#include "ui/cloud_link/tunnel_control.hpp"

#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/main_window.hpp"

namespace ui {

using cloud_link_calls::record;

std::map<std::string, int> _remote_port_map(const MainWindow& w) {
    std::map<std::string, int> ports = w.channel_server_ports;
    if (!ports.empty()) ports["app"] = w.server_port > 0 ? w.server_port : 8000;
    return ports;
}

std::string _get_effective_public_base(MainWindow&, const std::string&, const std::string&) { return ""; }
bool _is_remote_tunnel_process_alive(MainWindow&) { return false; }

void iniciar_conexao_servidor(MainWindow&) { record("iniciar_conexao_servidor"); }
void _schedule_remote_provider_watchdog(MainWindow&) { record("_schedule_remote_provider_watchdog"); }
void _start_remote_provider_if_needed(MainWindow&, bool force) {
    record(force ? "_start_remote_provider_if_needed(force)" : "_start_remote_provider_if_needed");
}

}  // namespace ui
