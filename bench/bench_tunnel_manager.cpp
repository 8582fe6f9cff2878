// The tunnel manager's watchdog:
//   - a steady cycle (a tunnel connected, the app healthy): under 2 ms;
//   - a stuck channel (another program on the app port, no app near it): at
//     most one port scan per 30 s of cycles (counter "scans_per_30s");
//   - a changed remote-access file acted on by the running watchdog: within 5 s;
//   - a cycle while a launch runs (a client that prints nothing): as short as
//     a steady one, the launch never waits inside it.
//
//   bench_tunnel_manager [--benchmark_filter=...]
//
// Runs in a temporary program folder, with the tests' fake tunnel clients
// (tests/support/fake_tunnels) first on PATH and local apps on loopback.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_support.hpp"
#include "core/text/json_utils.hpp"
#include "support/loopback_http.hpp"
#include "sync/desktop_tunnel_manager.hpp"

namespace {

namespace dtm = desktop_tunnel_manager;
using namespace std::chrono_literals;

void tunnel_env() {
    bench_support::make_bench_env();
    static const std::string path = std::string(TAVERNIL_SOURCE_DIR) +
                                    "/tests/support/fake_tunnels:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("OUTGOING_ALLOW_LOOPBACK", "1", 1);
    ::setenv("CLOUDFLARE_QUICK_TUNNEL_DOMAIN", "tunnel.test", 1);
    ::setenv("TUNNEL_LAUNCH_WAIT_SCALE", "0.1", 1);
    ::setenv("FAKE_CLOUDFLARED_MODE", "url", 1);
}

void choose(const std::string& provider, const std::string& value) {
    json_utils::atomic_write_text(dtm::DesktopTunnelManager().config_path(),
                                  Json{{"persist_provider", true}, {"provider", provider}, {"value", value}}.dump());
}

test_support::RawReply health(const std::string& version) {
    return {200, R"({"status": "ok", "version": ")" + version + "\"}"};
}

void BM_SteadyCycle(benchmark::State& state) {
    tunnel_env();
    test_support::LoopbackHttpServer app([](const test_support::RawRequest&) { return health("bancada"); });
    choose("Cloudflare", "");
    dtm::DesktopTunnelManager m;
    m._set_ports(app.port(), {});
    m._sync_desired_state();
    m._wait_for_starts(20);
    if (m.get_status().status != "connected") state.SkipWithError("o túnel não conectou");
    for (auto _ : state) m._sync_desired_state();
    state.counters["starts"] = m._starts_begun();
    m.stop();
}
BENCHMARK(BM_SteadyCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StuckChannelScans(benchmark::State& state) {
    tunnel_env();
    test_support::LoopbackHttpServer foreign([](const test_support::RawRequest&) { return health("2.0.0"); });
    choose("Cloudflare", "");
    double clock = 1'000'000;
    dtm::DesktopTunnelManager m;
    m._set_clock([&clock] { return clock; });
    m._set_ports(foreign.port(), {});
    int cycles = 0;
    for (auto _ : state) {
        clock += 5;  // the watchdog's pace
        m._sync_desired_state();
        ++cycles;
    }
    state.counters["scans_per_30s"] = m._scans_run() / (cycles * 5.0 / 30.0);
    m.stop();
}
BENCHMARK(BM_StuckChannelScans)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_ChangedFileActedOn(benchmark::State& state) {
    tunnel_env();
    dtm::DesktopTunnelManager m;
    choose("Servidor", "antes.example");
    m.start_watchdog(8000);
    int n = 0;
    for (auto _ : state) {
        const std::string host = "https://depois" + std::to_string(++n) + ".example";
        choose("Servidor", host);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (m.get_public_url("docs") != host && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (m.get_public_url("docs") != host) state.SkipWithError("a mudança não foi vista em 10 s");
    }
    m.stop();
}
BENCHMARK(BM_ChangedFileActedOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_CycleWhileALaunchRuns(benchmark::State& state) {
    tunnel_env();
    ::setenv("FAKE_CLOUDFLARED_MODE", "silence", 1);
    ::setenv("TUNNEL_LAUNCH_WAIT_SCALE", "1", 1);  // the launch waits its whole 25 s
    test_support::LoopbackHttpServer app([](const test_support::RawRequest&) { return health("bancada"); });
    choose("Cloudflare", "");
    dtm::DesktopTunnelManager m;
    m._set_ports(app.port(), {});
    m._sync_desired_state();  // queues the launch
    for (auto _ : state) m._sync_desired_state();
    state.counters["starts"] = m._starts_begun();
    m.stop();
    ::setenv("FAKE_CLOUDFLARED_MODE", "url", 1);
}
BENCHMARK(BM_CycleWhileALaunchRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
