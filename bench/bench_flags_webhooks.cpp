// Feature flags and webhook deliveries on the SQLite tenant database:
//   - a cached is_enabled (the target: under 1 µs);
//   - 1,000 made-up names per iteration: the table reads they cause
//     ("reloads" per iteration; the target: one read a minute, so 0 here);
//   - what send_webhook adds to its caller (the record written, the delivery
//     handed over; the target: under 5 ms), and one signed delivery's round
//     trip to a receiver on loopback.
//
//   bench_flags_webhooks [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "admin/services/feature_flags.hpp"
#include "admin/services/webhooks.hpp"
#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "server/tenant/db_models.hpp"
#include "support/loopback_http.hpp"

namespace {

bool ready() {
    static const bool ok = [] {
        if (bench_support::make_bench_env().empty()) return false;
        platform::set_env("LOG_LEVEL", "WARNING");
        platform::set_env("OUTGOING_ALLOW_LOOPBACK", "1");
        platform::unset_env("DATABASE_URL");
        platform::unset_env("NEON_DATABASE_URL");
        server::db_models::reset_engine();
        return server::db_models::init_database();
    }();
    return ok;
}

test_support::LoopbackHttpServer& receiver() {
    static test_support::LoopbackHttpServer server([](const test_support::RawRequest&) {
        return test_support::RawReply{200, "{}"};
    });
    return server;
}

// Arg 0: a flag at 50 % for a list of companies (the bucket computed each
// time); 1: a flag on for everybody.
void BM_CachedIsEnabled(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("tenant database unavailable");
    feature_flags::FeatureFlagService service;
    if (state.range(0) == 0)
        service.create_flag("painel", true, 50, std::vector<std::string>{"ACME", "BETA"}, std::nullopt, "");
    else service.create_flag("painel", true, 100, std::nullopt, std::nullopt, "");
    service.is_enabled("painel", "ACME");
    for (auto _ : state) benchmark::DoNotOptimize(service.is_enabled("painel", "ACME"));
}
BENCHMARK(BM_CachedIsEnabled)->Arg(0)->Arg(1);

void BM_MadeUpNames(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("tenant database unavailable");
    feature_flags::FeatureFlagService service;
    service.create_flag("painel", true, 100, std::nullopt, std::nullopt, "");
    service.is_enabled("painel");
    const long long before = service.reloads();
    long long n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(service.is_enabled("inventada_" + std::to_string(i)));
        ++n;
    }
    state.counters["reloads_per_iteration"] = static_cast<double>(service.reloads() - before) / std::max(1LL, n);
}
BENCHMARK(BM_MadeUpNames);

long long configure(const std::string& company, const std::string& event) {
    webhooks::NewConfig n;
    n.event_type = event;
    n.url = receiver().base() + "/gancho";
    n.retry_policy = {{"max_retries", 0}};
    auto c = webhooks::create_config(company, n);
    if (!c) c = webhooks::list_configs(company).front();
    return c->id;
}

void BM_SendWebhookCallerCost(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("tenant database unavailable");
    configure("BENCH", "sync.completed");
    const Json data = {{"company_id", "BENCH"}, {"arquivos", 3}};
    for (auto _ : state) benchmark::DoNotOptimize(webhooks::send_webhook("sync.completed", data));
    // The deliveries themselves run on the executor, after the timed loop.
    webhooks::wait_for_deliveries(std::chrono::seconds(60));
}
BENCHMARK(BM_SendWebhookCallerCost)->Unit(benchmark::kMillisecond);

void BM_SignedDeliveryRoundTrip(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("tenant database unavailable");
    const long long id = configure("BENCH", "backup.completed");
    const auto config = webhooks::get_config("BENCH", id);
    const Json payload = {{"event", "backup.completed"}, {"data", {{"arquivo", "banco_rastreabilidade.db"}}}};
    for (auto _ : state) {
        const auto r = webhooks::post_signed(*config, "backup.completed", payload);
        if (!r.delivered) state.SkipWithError("receiver did not answer 2xx");
    }
}
BENCHMARK(BM_SignedDeliveryRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
