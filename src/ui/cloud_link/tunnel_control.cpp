// The main window's tunnel control (see tunnel_control.hpp).
//
// Everything here runs on the UI thread except the start-up that
// `_start_remote_provider_if_needed` hands to a thread of its own: that thread
// never touches the window; what it learns comes back through the window's
// poster, which drops it once the window is gone. The UI-thread parts only
// read the manager's state (under its lock, never held across a request) and
// start threads: no request and no wait for a process happens here.

#include "ui/cloud_link/tunnel_control.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/logging_config.hpp"
#include "core/platform/background.hpp"
#include "core/text/text_utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "sync/remote_config.hpp"
#include "sync/tunnel_launchers.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/desktop_base_registration.hpp"
#include "ui/cloud_link/remote_access.hpp"
#include "ui/main_window.hpp"

namespace ui {

using cloud_link_calls::record;

namespace {

auto log() { return logging_config::get_logger("tunnel_control"); }

std::atomic<int> g_watchdog_every_ms{kRemoteWatchdogEveryMs};
std::atomic<double> g_start_gap_seconds{kRemoteStartGapSeconds};
std::atomic<int> g_start_threads{0};  // start-ups running on threads of their own
std::atomic<long> g_close_epoch{0};   // moved on by each close of a window

desktop_tunnel_manager::DesktopTunnelManager& manager() { return desktop_tunnel_manager::desktop_tunnel_manager(); }

double epoch_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string without_trailing_slash(std::string_view url) {
    std::string out = text::trim(url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool is_tunnel_provider(const std::string& provider) {
    const std::string p = text::lower(text::trim(provider));
    return p == "cloudflare" || p == "localtunnel" || p == "zrok";
}

bool chosen(const remote_config::Choice& c) { return c.persist_provider && !c.provider.empty(); }

// What the start-up hands the manager, taken on the UI thread.
struct StartUpInput {
    int server_port = 8000;
    std::map<std::string, int> ports;
};

// Read without _server_start_lock: a server start holds it across a health
// check, and the UI thread does not wait for one. The start only changes the
// values of the channels' existing entries.
StartUpInput start_up_input(const MainWindow& w) { return {_remote_app_port(w), _remote_port_map(w)}; }

// The file's choice for a thread that holds no window (as
// _load_remote_provider_config reads it).
remote_config::Choice load_choice() {
    try {
        return remote_config::read_config(tunnel_launchers::_has_cloudflared, manager().config_path());
    } catch (...) {
        return {};
    }
}

// What the start-up learnt from the manager for the window.
struct StartUpOutcome {
    bool read = false;
    platform::ChildProcess process;
    std::string url;
};

// The manager's side of the start-up; any thread, never throws. Remote access
// is switched on only by a choice the user saved: with nothing persisted the
// manager gets the ports and the file is left as it is.
StartUpOutcome connect_remote_access(const remote_config::Choice& choice, const StartUpInput& in) {
    StartUpOutcome out;
    try {
        auto& m = manager();
        if (chosen(choice))
            m.configure_and_restart(choice.provider, choice.config_value, true, in.server_port, in.ports);
        else m.start_watchdog(in.server_port, in.ports);
        const auto status = m.get_status("app");
        out.process = m.get_process("app");
        out.url = status.public_url;  // the manager's addresses end without "/"
        out.read = true;
    } catch (const std::exception& e) {
        log()->warn("Erro ignorado ao iniciar acesso remoto: {}", e.what());
    } catch (...) {
        log()->warn("Erro ignorado ao iniciar acesso remoto: erro desconhecido");
    }
    return out;
}

// UI thread: the window keeps the manager's "app" process and a known URL.
// Right after a restart the URL is empty: the passes register it later.
void apply_start_up(MainWindow& w, const StartUpOutcome& out) {
    if (!out.read) return;
    w.lt_process = out.process;
    if (out.url.empty()) return;
    w.public_url_cache = out.url;
    _ensure_desktop_base_heartbeat(w, out.url);
}

// Runs the start-up on a thread of its own (the choice is read there: on
// Windows looking for cloudflared may fetch it) and brings what it learnt
// back to the UI thread, where it also clears _remote_provider_starting. A
// start-up that meets the window's close does nothing more.
void start_up_on_thread(MainWindow& w) {
    const StartUpInput in = start_up_input(w);
    const long epoch = g_close_epoch.load();
    ++g_start_threads;
    try {
        std::thread([in, epoch, post = w.timers.poster(), wp = &w] {
            background::Job job;
            struct Leaving {
                ~Leaving() { --g_start_threads; }
            } leaving;
            StartUpOutcome out;
            if (g_close_epoch.load() == epoch) out = connect_remote_access(load_choice(), in);
            post([wp, out, epoch] {
                if (g_close_epoch.load() == epoch) apply_start_up(*wp, out);
                wp->_remote_provider_starting = false;
            });
        }).detach();
    } catch (...) {
        --g_start_threads;
        throw;
    }
}

// The choice as the pass reads it. Which tunnel provider it is does not
// change the pass, so cloudflared is never looked for (on Windows the lookup
// may fetch it, a request the UI thread must not make).
remote_config::Choice pass_choice() {
    try {
        return remote_config::read_config([] { return true; }, manager().config_path());
    } catch (...) {
        return {};
    }
}

void watchdog_pass(MainWindow& w) {
    try {
        const remote_config::Choice choice = pass_choice();
        if (!chosen(choice)) {
            w._remote_provider_starting = false;
            return;
        }
        const bool tunnel = is_tunnel_provider(choice.provider);
        const bool alive = _is_remote_tunnel_process_alive(w);
        std::string status = "idle";
        try {
            status = manager().get_status("app").status;
        } catch (...) {}
        // A dead client's address no longer leads here: it is not registered.
        const std::string base =
            tunnel && !alive ? std::string() : _get_effective_public_base(w, choice.provider, choice.config_value);
        if (!base.empty()) {
            _ensure_desktop_base_heartbeat(w, base);
            _register_desktop_base_async(w, base, true);
        }
        if (tunnel && !(alive && !base.empty())) {
            if (!alive) w.public_url_cache.clear();
            if (status != "starting") _start_remote_provider_if_needed(w, !alive);
        }
    } catch (const std::exception& e) {
        log()->debug("Erro ignorado no watchdog do acesso remoto: {}", e.what());
    } catch (...) {}
}

}  // namespace

int _remote_app_port(const MainWindow& w) { return w.server_port > 0 ? w.server_port : 8000; }

std::map<std::string, int> _remote_port_map(const MainWindow& w) {
    std::map<std::string, int> ports = w.channel_server_ports;
    if (!ports.empty()) ports["app"] = _remote_app_port(w);
    return ports;
}

std::string _get_effective_public_base(MainWindow& w, const std::string& provider, const std::string& config_value) {
    try {
        const std::string cached = without_trailing_slash(w.public_url_cache);
        const std::string from_manager = manager().get_public_url("app");  // already without a trailing "/"
        // A tunnel's own address wins over the cache; any address fills an empty cache.
        if (!from_manager.empty() && (is_tunnel_provider(provider) || cached.empty())) {
            w.public_url_cache = from_manager;
            return from_manager;
        }
        if (!cached.empty()) return cached;
        if (remote_config::is_server_provider(provider) && !text::trim(config_value).empty())
            return remote_config::normalise_base(config_value);
    } catch (...) {}
    return "";
}

bool _is_remote_tunnel_process_alive(MainWindow&) {
    try {
        return manager().is_process_alive("app");
    } catch (...) {
        return false;
    }
}

void iniciar_conexao_servidor(MainWindow& w) {
    record("iniciar_conexao_servidor");
    try {
        start_up_on_thread(w);
    } catch (const std::exception& e) {
        w._remote_provider_starting = false;
        log()->warn("Erro ignorado ao iniciar acesso remoto: {}", e.what());
    }
}

void _schedule_remote_provider_watchdog(MainWindow& w) {
    record("_schedule_remote_provider_watchdog");
    w.timers.cancel(w._remote_provider_watchdog_after_id);
    watchdog_pass(w);
    // after() arms nothing (0) once the root window is gone.
    w._remote_provider_watchdog_after_id =
        w.timers.after(g_watchdog_every_ms.load(), [&w] { _schedule_remote_provider_watchdog(w); });
}

void _start_remote_provider_if_needed(MainWindow& w, bool force) {
    record(force ? "_start_remote_provider_if_needed(force)" : "_start_remote_provider_if_needed");
    if (w._remote_provider_starting && !force) return;
    try {
        const StartUpInput in = start_up_input(w);
        auto& m = manager();
        m.start_watchdog(in.server_port, in.ports);
        if (force) m.request_restart(true);
        const double now = epoch_seconds();
        if (!force && now - w._last_auto_remote_start_ts < g_start_gap_seconds.load()) return;
        w._remote_provider_starting = true;
        w._last_auto_remote_start_ts = now;
        iniciar_conexao_servidor(w);
    } catch (const std::exception& e) {
        w._remote_provider_starting = false;
        log()->warn("Erro ao iniciar acesso remoto: {}", e.what());
    }
}

void _end_remote_provider_control(MainWindow& w) {
    w.timers.cancel(w._remote_provider_watchdog_after_id);
    w._remote_provider_starting = false;
    ++g_close_epoch;
    // A start-up already talking to the manager finishes before the close stops it.
    if (!_wait_for_remote_start_threads(5)) log()->warn("Início do acesso remoto ainda em curso ao encerrar");
}

bool _wait_for_remote_start_threads(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (g_start_threads.load() > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void _set_remote_watchdog_pace(int every_ms, double start_gap_seconds) {
    g_watchdog_every_ms = every_ms > 0 ? every_ms : kRemoteWatchdogEveryMs;
    g_start_gap_seconds = start_gap_seconds > 0 ? start_gap_seconds : kRemoteStartGapSeconds;
}

}  // namespace ui
