#pragma once
// The desktop's local web servers as main-window operations: the web server
// inside this process on the "app" channel (port 8000 unless taken) and the
// three channel servers beside it, child processes of this program on the next
// ports; and the remote-access steps of the close path.
//
// The window's layer does not link the web server: the program's entry hands
// it over (set_local_server_runtime) before the window is built. Without it,
// as in a test of the window alone, no server is started.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sync/local_servers.hpp"

namespace ui {

class MainWindow;

struct LocalServerRuntime {
    // Starts the web server on a thread of its own and returns at once
    // (server::start_server); it may move up to nine ports when its port is taken.
    std::function<void(const std::string& host, int port)> start_server;
    // The port the web server last chose (server::chosen_port); 0 when unknown.
    std::function<int()> bound_port;
    // The key of the in-process server's browser sessions, handed to the children.
    std::function<std::string()> session_secret;
    // The tunnel manager's calls (the program's own when left empty).
    std::function<void(int app_port, const std::vector<int>& channel_ports)> start_watchdog;
    std::function<void(const std::string& channel, bool force)> request_restart;
    std::function<void()> stop_tunnels;
    // The channel servers' executable ("" is this program) and waits.
    local_servers::ChannelLaunch channel_launch{};
    std::chrono::milliseconds app_health_wait{10000};
    std::chrono::milliseconds app_health_step{500};
    std::chrono::milliseconds channel_start_limit{15000};
};

// Replaces the runtime; set before the window starts its servers.
void set_local_server_runtime(LocalServerRuntime runtime);
LocalServerRuntime local_server_runtime();

// Starts or re-ensures the local servers (a daemon thread, never the UI thread).
void _start_local_servers(MainWindow& w);
// Chooses the three channel ports above the app port and starts their servers.
void _start_auxiliary_local_servers(MainWindow& w);
// True when the channel's server answers its health check.
bool _start_channel_server_subprocess(MainWindow& w, const std::string& channel, int port);
// Ends every channel server (2 s each to end, then killed with its group).
void _stop_auxiliary_local_servers(MainWindow& w);
// The close path's remote-access steps: the tunnel-control timer, the tunnel
// manager, the channel servers and the tunnel process, each failure logged
// ("Erro ao encerrar túnel: ") without stopping the others.
void _close_remote_access(MainWindow& w);

}  // namespace ui
