// One watchdog pass of the main window's tunnel control on the UI thread: the
// saved choice read, the manager's state read under its lock and, for a known
// address, the registration handed to a thread. Two cases: a tunnel whose
// start is on its way (only reads), and a manual server address (reads plus
// the heartbeat check and one registration thread started per pass, against a
// loopback stand-in of the hosted server that also answers as this app).

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/files.hpp"
#include "support/loopback_http.hpp"
#include "sync/desktop_tunnel_manager.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/tunnel_control.hpp"
#include "ui/main_window.hpp"

namespace {

namespace fs = std::filesystem;

ui::MainWindow* g_window = nullptr;
std::string g_base;

test_support::RawReply answer(const test_support::RawRequest& q) {
    if (q.path() == "/health") return {200, R"({"status": "ok", "version": "bench"})"};
    return {200, R"({"ok": true})"};
}

void choose(const std::string& json) {
    (void)files::write_atomic(desktop_tunnel_manager::desktop_tunnel_manager().config_path(), json);
}

void BM_WatchdogPassTunnelStarting(benchmark::State& state) {
    // Saved and marked "starting" without a watchdog thread: the pass only reads.
    desktop_tunnel_manager::desktop_tunnel_manager().configure_and_restart("Cloudflare", "", true);
    for (auto _ : state) ui::_schedule_remote_provider_watchdog(*g_window);
}
BENCHMARK(BM_WatchdogPassTunnelStarting)->Unit(benchmark::kMicrosecond);

void BM_WatchdogPassServerAddress(benchmark::State& state) {
    choose(R"({"persist_provider": true, "provider": "Servidor", "value": ")" + g_base + R"("})");
    for (auto _ : state) ui::_schedule_remote_provider_watchdog(*g_window);
}
// Each pass starts a registration thread: a bounded number of passes.
BENCHMARK(BM_WatchdogPassServerAddress)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = bench_support::make_bench_env();
    if (dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1);
    test_support::LoopbackHttpServer server(&answer);
    g_base = server.base();
    ::setenv("SERVER_URL", server.base().c_str(), 1);
    config::reload();
    (void)secure_store::save_company_config({{"company_id", "BENCH"}, {"api_token", "tok-bench"}});
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        ui::_set_remote_watchdog_pace(3'600'000, 0);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        ui::_wait_for_remote_start_threads(10);
        desktop_tunnel_manager::desktop_tunnel_manager().stop();
        g_window = nullptr;
    }
    return 0;
}
