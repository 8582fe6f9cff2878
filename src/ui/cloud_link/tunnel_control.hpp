#pragma once
// The main window's side of remote access: it never runs a tunnel itself but
// drives the desktop's tunnel manager (sync/desktop_tunnel_manager.hpp). At
// start-up it hands the manager the local ports and a choice the user saved
// (it never switches remote access on by itself: only the user's choice in
// the remote-access dialog does); every 15 s its watchdog pass keeps the known
// address registered and asks for a restart of a tunnel that died. `iniciar_conexao_servidor`,
// `_start_remote_provider_if_needed` and `_schedule_remote_provider_watchdog` are declared in cloud_link_ops.hpp.

#include <map>
#include <string>

namespace ui {

class MainWindow;

// The app port handed to the manager: server_port, 8000 when unset.
int _remote_app_port(const MainWindow& w);
// The ports handed to the manager: a copy of channel_server_ports whose "app"
// entry is server_port (8000 when unset); an empty map stays empty.
std::map<std::string, int> _remote_port_map(const MainWindow& w);
// The public base the window should register ("" when none): the manager's
// "app" URL for a tunnel provider, else the known URL, else a server
// provider's configured address made usable.
std::string _get_effective_public_base(MainWindow& w, const std::string& provider = "",
                                       const std::string& config_value = "");
// Whether the manager's "app" tunnel client runs.
bool _is_remote_tunnel_process_alive(MainWindow& w);

// The close path's first remote-access step: no pass is pending any more, and
// a start-up still on its way neither reaches the manager nor the window once
// this returns (waits up to 5 s for one in progress).
void _end_remote_provider_control(MainWindow& w);

// The watchdog pass's period and the least gap between two automatic starts.
inline constexpr int kRemoteWatchdogEveryMs = 15000;
inline constexpr double kRemoteStartGapSeconds = 20.0;
// Tests: another period and gap (0 or below: the defaults).
void _set_remote_watchdog_pace(int every_ms, double start_gap_seconds);
// Tests: waits until no start-up of _start_remote_provider_if_needed runs;
// false after `seconds`.
bool _wait_for_remote_start_threads(double seconds);

}  // namespace ui
