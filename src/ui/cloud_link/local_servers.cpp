#include "ui/cloud_link/local_servers.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "sync/cloud_link.hpp"
#include "sync/tunnel_manager.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

auto log() { return logging_config::get_logger("local_servers"); }

std::mutex& runtime_mutex() {
    static std::mutex m;
    return m;
}

LocalServerRuntime& runtime_slot() {
    static LocalServerRuntime r;
    return r;
}

// The runtime with the tunnel manager's own calls where none was given.
LocalServerRuntime completed(LocalServerRuntime r) {
    if (!r.start_watchdog) r.start_watchdog = tunnel_manager::start_watchdog;
    if (!r.request_restart) r.request_restart = tunnel_manager::request_restart;
    if (!r.stop_tunnels) r.stop_tunnels = tunnel_manager::stop;
    return r;
}

// The start threads of one window: the close waits for them (briefly), so none
// touches the window once it is gone, and none starts anything after it.
struct StartThreads {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    bool closing = false;
};

std::mutex& start_threads_mutex() {
    static std::mutex m;
    return m;
}

std::map<const MainWindow*, std::shared_ptr<StartThreads>>& start_threads_table() {
    static std::map<const MainWindow*, std::shared_ptr<StartThreads>> t;
    return t;
}

std::shared_ptr<StartThreads> start_threads(const MainWindow& w) {
    std::lock_guard lock(start_threads_mutex());
    auto& slot = start_threads_table()[&w];
    if (!slot) slot = std::make_shared<StartThreads>();
    return slot;
}

// Counts a start thread while it runs; `ok()` false once the window closes.
class ActiveStart {
public:
    explicit ActiveStart(const MainWindow& w) : threads_(start_threads(w)) {
        std::lock_guard lock(threads_->mutex);
        ok_ = !threads_->closing;
        if (ok_) ++threads_->active;
    }
    ~ActiveStart() {
        if (!ok_) return;
        std::lock_guard lock(threads_->mutex);
        --threads_->active;
        threads_->changed.notify_all();
    }
    bool ok() const { return ok_; }
    bool closing() const {
        std::lock_guard lock(threads_->mutex);
        return threads_->closing;
    }

private:
    std::shared_ptr<StartThreads> threads_;
    bool ok_ = false;
};

local_servers::ChannelLaunch launch_of(const LocalServerRuntime& rt) {
    local_servers::ChannelLaunch launch = rt.channel_launch;
    if (rt.session_secret) launch.session_secret = rt.session_secret();
    return launch;
}

int app_port(MainWindow& w) {
    std::lock_guard lock(w._server_start_lock);
    if (w.server_port <= 0) w.server_port = 8000;
    return w.server_port;
}

std::set<std::int64_t> children_pids(MainWindow& w) {
    std::set<std::int64_t> out;
    for (const auto& [ch, pid] : w.channel_server_processes.pids()) out.insert(pid);
    return out;
}

// Clears _server_starting however the start ends.
struct StartingFlag {
    MainWindow& w;
    ~StartingFlag() {
        std::lock_guard lock(w._server_start_lock);
        w._server_starting = false;
    }
};

// Step 4 of the start: the first port above a taken one that binds (100 tried).
void move_off_a_taken_port(MainWindow& w) {
    std::lock_guard lock(w._server_start_lock);
    if (local_servers::port_binds(w.server_port)) return;
    for (int p = w.server_port + 1; p <= w.server_port + 100; ++p) {
        if (local_servers::port_binds(p)) {
            w.server_port = p;
            return;
        }
    }
}

// Step 7: up to the wait, the health of the app port; the server may have moved
// up by itself, and the port it chose is the one asked.
bool wait_for_app_health(MainWindow& w, const LocalServerRuntime& rt, const ActiveStart& start) {
    const auto deadline = std::chrono::steady_clock::now() + rt.app_health_wait;
    while (!start.closing()) {
        int port = app_port(w);
        if (rt.bound_port) {
            if (const int bound = rt.bound_port(); bound > 0 && bound != port) {
                std::lock_guard lock(w._server_start_lock);
                w.server_port = port = bound;
            }
        }
        if (local_servers::_is_local_server_healthy(port, 1.0)) return true;
        if (std::chrono::steady_clock::now() + rt.app_health_step > deadline) return false;
        std::this_thread::sleep_for(rt.app_health_step);
    }
    return false;
}

std::vector<int> channel_ports(MainWindow& w) {
    std::lock_guard lock(w._server_start_lock);
    std::vector<int> out;
    for (const auto& ch : local_servers::kChannelServers) {
        auto it = w.channel_server_ports.find(ch);
        if (it != w.channel_server_ports.end()) out.push_back(it->second);
    }
    return out;
}

// A channel keeps its port while its child runs there and answers: its own
// listener would otherwise make the bind test move it, and start a second child.
std::optional<int> port_of_live_channel(MainWindow& w, const std::string& ch) {
    std::optional<int> port;
    {
        std::lock_guard lock(w._server_start_lock);
        auto it = w.channel_server_ports.find(ch);
        if (it != w.channel_server_ports.end()) port = it->second;
    }
    auto child = w.channel_server_processes.get(ch);
    if (!port || !child || !child->alive() || !local_servers::_is_local_server_healthy(*port, 0.8)) return std::nullopt;
    return port;
}

}  // namespace

void set_local_server_runtime(LocalServerRuntime runtime) {
    std::lock_guard lock(runtime_mutex());
    runtime_slot() = std::move(runtime);
}

LocalServerRuntime local_server_runtime() {
    std::lock_guard lock(runtime_mutex());
    return completed(runtime_slot());
}

void _start_local_servers(MainWindow& w) {
    const LocalServerRuntime rt = local_server_runtime();
    if (!rt.start_server) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) log()->info("Servidor web local não disponível neste processo");
        return;
    }
    const ActiveStart start(w);
    if (!start.ok()) return;
    // 1. One start at a time; a started, healthy server only re-ensures the children.
    bool only_children = false;
    {
        std::lock_guard lock(w._server_start_lock);
        if (w._server_starting) return;
        if (w._server_started_once && local_servers::_is_local_server_healthy(w.server_port, 0.8)) only_children = true;
        else w._server_starting = true;
    }
    if (only_children) {
        _start_auxiliary_local_servers(w);
        return;
    }
    StartingFlag clear{w};
    try {
        // 2-3. The app port; on Windows, earlier instances of this program listening
        // on it or the six ports above are stopped before the first start.
        const int first = app_port(w);
        if (platform::is_windows() && !w._server_started_once) {
            local_servers::_free_local_server_ports(first, children_pids(w));
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        // 4-5.
        move_off_a_taken_port(w);
        local_servers::_ensure_firewall_port(app_port(w));
        // 6.
        try {
            rt.start_server("0.0.0.0", app_port(w));
        } catch (const std::exception& e) {
            log()->error("Erro fatal ao iniciar servidor: {}", e.what());
            return;
        }
        // 7.
        if (!wait_for_app_health(w, rt, start)) {
            if (start.closing()) return;
            log()->warn("Healthcheck falhou em 10s");
            return;
        }
        log()->info("Healthcheck OK");
        const int port = app_port(w);
        {
            std::lock_guard lock(w._server_start_lock);
            w._server_started_once = true;
            w.channel_server_ports["app"] = port;
        }
        _start_auxiliary_local_servers(w);
        rt.start_watchdog(port, channel_ports(w));
        rt.request_restart("app", true);
    } catch (const std::exception& e) {
        log()->error("Erro fatal ao iniciar servidor: {}", e.what());
    }
}

void _start_auxiliary_local_servers(MainWindow& w) {
    const LocalServerRuntime rt = local_server_runtime();
    const ActiveStart start(w);
    if (!start.ok()) return;
    try {
        const int app = app_port(w);
        std::set<int> reserved{app};
        std::map<std::string, int> chosen;
        for (std::size_t i = 0; i < local_servers::kChannelServers.size(); ++i) {
            const std::string& ch = local_servers::kChannelServers[i];
            int port = 0;
            if (auto live = port_of_live_channel(w, ch); live && !reserved.count(*live)) port = *live;
            else port = local_servers::_find_free_port_near(app + 1 + static_cast<int>(i), reserved);
            reserved.insert(port);
            chosen[ch] = port;
        }
        for (int p : reserved) local_servers::_ensure_firewall_port(p);
        {
            std::lock_guard lock(w._server_start_lock);
            for (const auto& [ch, p] : chosen) w.channel_server_ports[ch] = p;
        }
        log()->info("Servidores locais: app {}, consulta {}, docs {}, arquivos {}", app, chosen["consulta"],
                    chosen["docs"], chosen["arquivos"]);

        // The three start side by side; each is waited for at most its limit
        // (a thread still waiting then ends on its own).
        std::vector<std::future<bool>> results;
        for (const auto& ch : local_servers::kChannelServers) {
            auto done = std::make_shared<std::promise<bool>>();
            results.push_back(done->get_future());
            std::thread([&w, ch, port = chosen[ch], done] {
                bool ok = false;
                const ActiveStart running(w);
                try {
                    if (!running.ok()) throw std::runtime_error("desktop encerrando");
                    ok = _start_channel_server_subprocess(w, ch, port);
                } catch (const std::exception& e) {
                    log()->warn("Erro ao iniciar servidor auxiliar {}: {}", ch, e.what());
                }
                done->set_value(ok);
            }).detach();
        }
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i].wait_for(rt.channel_start_limit) != std::future_status::ready || !results[i].get())
                log()->warn("Servidor auxiliar {} sem resposta na porta {}", local_servers::kChannelServers[i],
                            chosen[local_servers::kChannelServers[i]]);
        }
        rt.start_watchdog(app, channel_ports(w));
    } catch (const std::exception& e) {
        log()->warn("Erro ao iniciar servidores auxiliares: {}", e.what());
    }
}

bool _start_channel_server_subprocess(MainWindow& w, const std::string& channel, int port) {
    return local_servers::start_channel_server(w.channel_server_processes, channel, port,
                                               launch_of(local_server_runtime()));
}

void _stop_auxiliary_local_servers(MainWindow& w) {
    local_servers::stop_channel_servers(w.channel_server_processes, std::chrono::seconds(2));
}

namespace {

// Marks the window closing; a start thread seeing it stops where it stands.
std::shared_ptr<StartThreads> mark_closing(const MainWindow& w) {
    auto threads = start_threads(w);
    std::lock_guard lock(threads->mutex);
    threads->closing = true;
    return threads;
}

// Waits (bounded) for the start threads to leave, then forgets the window.
void wait_for_start_threads(const MainWindow& w, const std::shared_ptr<StartThreads>& threads) {
    {
        std::unique_lock lock(threads->mutex);
        threads->changed.wait_for(lock, std::chrono::seconds(3), [&] { return threads->active == 0; });
    }
    std::lock_guard lock(start_threads_mutex());
    start_threads_table().erase(&w);
}

}  // namespace

void _close_remote_access(MainWindow& w) {
    const LocalServerRuntime rt = local_server_runtime();
    auto step = [](auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            log()->warn("Erro ao encerrar túnel: {}", e.what());
        } catch (...) {
            log()->warn("Erro ao encerrar túnel: erro desconhecido");
        }
    };
    const auto threads = mark_closing(w);
    // 1-4, each on its own: a failing one never keeps a child running.
    step([&] {
        w.timers.cancel(w._remote_provider_watchdog_after_id);
        w._remote_provider_starting = false;
    });
    step([&] { rt.stop_tunnels(); });
    // The table is closed too: a channel start still on its way keeps no child.
    step([&] { local_servers::stop_channel_servers(w.channel_server_processes, std::chrono::seconds(2), true); });
    step([&] {
        if (!w.lt_process || !w.lt_process->valid()) return;
        log()->info("Encerrando processo de túnel...");
        const platform::ChildProcess tunnel = *w.lt_process;
        // On Windows the client's own children go with taskkill's tree; here
        // the process group goes with the stop.
        if (platform::is_windows()) {
            tunnel.terminate();
            if (auto r = platform::spawn_process({.argv = local_servers::_taskkill_argv(tunnel.pid())}); r.ok)
                r.process.wait_for(std::chrono::seconds(10));
        } else {
            tunnel.stop(std::chrono::seconds(2));
        }
    });
    step([&] { wait_for_start_threads(w, threads); });
}

}  // namespace ui
