// The GTA routes through the whole application in process (gate, guards,
// routes) on a desktop paired with PLANTA: the status check, and a refused
// prefill, which must answer before anything is read or written.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "core/config/secure_store.hpp"
#include "server/main.hpp"

namespace {

server::App& app() {
    static std::shared_ptr<server::App> a = [] {
        bench_support::make_bench_env();
        secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", "tok-planta"}});
        auto o = server::AppOptions::from_environment();
        o.settings.rate_limit_capacity = 1000000000;
        return server::build_app(o);
    }();
    return *a;
}

server::Request request(const char* method, const char* path, std::string body = "") {
    server::Request r;
    r.method = method;
    r.path = path;
    r.peer_loopback = true;
    r.peer_ip = "127.0.0.1";
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

void BM_GtaStatus(benchmark::State& state) {
    auto& a = app();
    for (auto _ : state) {
        auto r = request("GET", "/api/gta/status");
        auto resp = a.handle(r);
        if (resp.status != 200) state.SkipWithError("status did not answer 200");
        benchmark::DoNotOptimize(resp.body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GtaStatus);

void BM_GtaPrefillRefused(benchmark::State& state) {
    auto& a = app();
    for (auto _ : state) {
        auto r = request("POST", "/api/gta/prefill", R"({"payload": "x"})");
        auto resp = a.handle(r);
        if (resp.status != 400) state.SkipWithError("the refusal did not answer 400");
        benchmark::DoNotOptimize(resp.body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GtaPrefillRefused);

}  // namespace

BENCHMARK_MAIN();
