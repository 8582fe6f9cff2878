// The single entry of the program: every process (office desktop, hosted
// server, channel servers, upload workers, update watcher, self-tests) starts here.

#include <QApplication>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/services/task_queue.hpp"
#include "app/app_entry.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "server/main.hpp"
#include "sync/cloud_link.hpp"
#include "sync/install.hpp"
#include "sync/monitor.hpp"
#include "sync/update_watcher.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/local_servers.hpp"
#include "ui/cloud_link/update_watcher_window.hpp"
#include "ui/kit/theme.hpp"
#include "ui/main_window.hpp"
#include "ui/selftest_gui.hpp"

namespace {

// "--server-only": answers the exit code (1 when PORT is bad or the server cannot start).
int run_server_only(const std::vector<std::string>& args) {
    app_entry::ServerArgs sa;
    try {
        sa = app_entry::parse_server_args(args, platform::get_env("PORT"));
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    // The process owns its signals: SIGINT and SIGTERM stop the server, and the
    // process then ends with code 0 like any other stop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto control = std::make_shared<server::ServerControl>();
    std::thread([set, control]() mutable {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) control->request_stop();
    }).detach();
    server::application();  // assembled first: its logs set-up owns standard output
    logging_config::logger("app")->info("Servidor web em {}:{}{}", sa.host, sa.port,
                                        sa.allow_port_fallback ? " (com porta alternativa)" : "");
    try {
        server::run_server_blocking(sa.host, sa.port, sa.allow_port_fallback, control.get());
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// "--task-worker": the background task worker until SIGINT or SIGTERM (exit 0),
// 1 when it cannot start.
int run_task_worker() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return task_queue::run_task_worker([set] {
        int sig = 0;
        sigwait(&set, &sig);
    });
}

int run_desktop(int argc, char** argv) {
    try {
        if (install::ensure_installed()) return 0;
    } catch (...) {
    }
    QApplication app(argc, argv);
    ui::theme::install_qt_translations();  // the pairing window's buttons too
    if (app_entry::_needs_pairing()) {
        if (!ui::run_pairing(nullptr, config::server_url(), true)) return 0;
    }
    try {
        config::migrate_desktop_company_folder_to_root();
    } catch (...) {
    }
    // The phones' web server runs inside this process, over the same application
    // as "--server-only"; its channel servers share its session key.
    ui::LocalServerRuntime servers;
    servers.start_server = [](const std::string& host, int port) { server::start_server(host, port); };
    servers.bound_port = server::chosen_port;
    servers.session_secret = [] { return server::server_config::process_session_secret(); };
    ui::set_local_server_runtime(std::move(servers));
    // The window's start asks for the connection monitor; only this program runs it.
    db_server_sync::_allow_connection_monitor(true);
    try {
        return ui::run_desktop_window();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The image library's start-up writes the environment: it runs here, while
    // this is the only thread, never on the first photo worker.
    try {
        photo_cache::init_library();
    } catch (...) {
        // Photos then fail where they are used, each with its own message.
    }
    app_entry::run_prelude(args);
    // Full pushes run in a child of this same program.
    db_server_sync::_set_sync_worker_program(platform::own_executable());

    switch (app_entry::select_run_mode(args)) {
        case app_entry::RunMode::SelfTest: return 0;
        case app_entry::RunMode::SelfTestGui: return ui::run_selftest_gui(argc, argv);
        case app_entry::RunMode::ServerOnly: return run_server_only(args);
        case app_entry::RunMode::SyncWorker: return app_entry::run_sync_worker();
        case app_entry::RunMode::TaskWorker: return run_task_worker();
        case app_entry::RunMode::UpdateWatcher: {
            try {
                std::vector<std::string> rest;
                bool after = false;
                for (const auto& a : args) {
                    if (after) rest.push_back(a);
                    if (a == install::kWatcherSwitch) after = true;
                }
                // The program folder is the package folder the watcher removes.
                std::error_code ec;
                std::filesystem::current_path(std::filesystem::temp_directory_path(ec), ec);
                return install::run_update_watcher(rest, [&](const std::function<bool()>& work) {
                    QApplication app(argc, argv);
                    return ui::run_update_watcher_window(work);
                });
            } catch (...) {
                return 1;
            }
        }
        case app_entry::RunMode::Pair: return app_entry::run_pair();
        case app_entry::RunMode::Desktop: return run_desktop(argc, argv);
    }
    return 0;
}
