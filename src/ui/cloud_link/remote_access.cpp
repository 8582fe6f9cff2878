/*
 * Forwards the main window's remote-access questions to the tunnel manager, the launchers and the
 * saved configuration, without reading the window argument. The path and configuration lookups
 * turn any exception into an empty result; the others let it through.
 */
#include "ui/cloud_link/remote_access.hpp"

#include "sync/desktop_tunnel_manager.hpp"
#include "sync/tunnel_launchers.hpp"

namespace ui {

remote_config::Normalised _normalize_saved_remote_provider(MainWindow&, const std::string& provider,
                                                           const std::string& config_value) {
    return desktop_tunnel_manager::desktop_tunnel_manager().normalize_saved_remote_provider(provider, config_value);
}

std::string _get_default_remote_provider(MainWindow&) {
    return desktop_tunnel_manager::desktop_tunnel_manager()._get_default_remote_provider();
}

bool _has_cloudflared(MainWindow&) { return tunnel_launchers::_has_cloudflared(); }

std::filesystem::path _get_cloudflared_exe_path(MainWindow&) {
    try {
        // Callers see a failed lookup as an empty path.
        return tunnel_launchers::_get_cloudflared_exe_path();
    } catch (...) {
        return {};
    }
}

remote_config::Choice _load_remote_provider_config(MainWindow&) {
    try {
        // The cloudflared check is passed as a function, not as its result. A throw here,
        // config_path() included, yields a default Choice.
        return remote_config::read_config(tunnel_launchers::_has_cloudflared,
                                          desktop_tunnel_manager::desktop_tunnel_manager().config_path());
    } catch (...) {
        return {};
    }
}

}  // namespace ui
