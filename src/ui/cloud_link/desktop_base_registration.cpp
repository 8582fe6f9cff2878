#include "ui/cloud_link/desktop_base_registration.hpp"

#include "sync/desktop_registration.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

// The window's heartbeat, told the window's server port each time it is used
// (read here, on the window's thread).
desktop_registration::WindowHeartbeat& heartbeat(MainWindow& w) {
    if (!w._desktop_base_hb) w._desktop_base_hb = std::make_shared<desktop_registration::WindowHeartbeat>();
    w._desktop_base_hb->set_server_port(w.server_port);
    return *w._desktop_base_hb;
}

}  // namespace

bool _register_desktop_base_once(MainWindow& w, const std::string& url, int max_attempts) {
    return desktop_registration::register_window_base(url, w.server_port, max_attempts);
}

void _register_desktop_base_async(MainWindow& w, const std::string& url, bool force) {
    heartbeat(w).register_async(url, force);
}

void _ensure_desktop_base_heartbeat(MainWindow& w, const std::string& url) { heartbeat(w).ensure(url); }

std::string _desktop_base_hb_url(MainWindow& w) { return w._desktop_base_hb ? w._desktop_base_hb->url() : ""; }

bool _desktop_base_hb_running(MainWindow& w) { return w._desktop_base_hb && w._desktop_base_hb->running(); }

}  // namespace ui
