// What the request-metrics and rate-limit layers cost, with and without them,
// on a small JSON route that neither layer leaves out ("/api/sync/bench").
//
//   bench_http_layers                          the whole chain in-process, 1 to 16 threads
//   bench_http_layers --serve PORT [--bare]    serves the application on 127.0.0.1 for wrk
//                                              (scripts/bench_http.sh); --bare leaves both layers out
//
// The limiter's bucket is raised (RATE_LIMIT_CAPACITY, RATE_LIMIT_REFILL_RATE
// when set, else 100,000,000 at 100,000,000 per second) so that one client is
// never throttled and only the layers' own work is measured. Runs in a
// temporary program folder of its own.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/platform/platform.hpp"
#include "server/main.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

void use_temporary_folders() {
    g_dir = fs::temp_directory_path() / ("tavernil-bench-http-" + std::to_string(::getpid()));
    fs::create_directories(g_dir / "app");
    platform::set_env("HOME", g_dir.string());
    platform::set_env("LOCALAPPDATA", (g_dir / "local").string());
    platform::set_env("TAVERNIL_APP_DIR", (g_dir / "app").string());
    platform::set_env("SERVER_MODE", "");
    if (!platform::get_env("RATE_LIMIT_CAPACITY")) platform::set_env("RATE_LIMIT_CAPACITY", "100000000");
    if (!platform::get_env("RATE_LIMIT_REFILL_RATE")) platform::set_env("RATE_LIMIT_REFILL_RATE", "100000000");
}

std::shared_ptr<server::App> bench_app(bool metrics, bool rate_limit) {
    auto o = server::AppOptions::from_environment();
    o.request_metrics = metrics;
    o.rate_limiting = rate_limit;
    auto app = server::build_app(o);
    app->get("/api/sync/bench", [](server::Request&) {
        return server::Response::json(200, {{"ok", true}, {"curral", "C12"}, {"machos", 14}, {"femeas", 9}});
    });
    return app;
}

server::Request bench_request() {
    server::Request r;
    r.method = "GET";
    r.path = "/api/sync/bench";
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    r.headers = {{"Host", "127.0.0.1"}, {"Accept", "application/json"}};
    return r;
}

enum class Layers { Both, MetricsOnly, RateLimitOnly, None };

// The apps outlive every benchmark thread.
server::App& app_with(Layers layers) {
    static auto both = bench_app(true, true);
    static auto metrics = bench_app(true, false);
    static auto limit = bench_app(false, true);
    static auto none = bench_app(false, false);
    switch (layers) {
        case Layers::Both: return *both;
        case Layers::MetricsOnly: return *metrics;
        case Layers::RateLimitOnly: return *limit;
        default: return *none;
    }
}

void BM_Chain(benchmark::State& state, Layers layers) {
    server::App& app = app_with(layers);
    const server::Request proto = bench_request();
    for (auto _ : state) {
        server::Request r = proto;
        auto resp = app.handle(r);
        benchmark::DoNotOptimize(resp);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Chain, with_both_layers, Layers::Both)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Chain, metrics_only, Layers::MetricsOnly)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Chain, rate_limit_only, Layers::RateLimitOnly)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Chain, without_layers, Layers::None)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    use_temporary_folders();
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        const bool bare = argc >= 4 && std::strcmp(argv[3], "--bare") == 0;
        auto app = bench_app(!bare, !bare);
        std::cerr << "bench_http_layers: " << (bare ? "sem" : "com") << " métricas e limite, porta " << argv[2]
                  << std::endl;
        server::run_app_blocking(app, "127.0.0.1", std::atoi(argv[2]), false);
        return 0;
    }
    // In-process, the access records would fill the report: warnings only, the
    // same for both chains.
    if (!platform::get_env("LOG_LEVEL")) platform::set_env("LOG_LEVEL", "WARNING");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
