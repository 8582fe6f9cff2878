// The operator's company list and export with 1,000 companies in
// "companies.json" (tokens, app passwords and storage credentials sealed or
// hashed as they are at rest), and the installer's company creation beside
// the one password derivation it pays, all through the whole application
// chain without the socket.
//
//     build/bin/bench_admin_companies

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "admin/services/admin_auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"

namespace {

namespace aa = admin::services::admin_auth;
namespace reg = company_registry;

struct Hosted {
    std::shared_ptr<server::App> app;
    std::string cookie;
    Hosted() {
        bench_support::make_bench_env();
        platform::set_env("SERVER_MODE", "1");
        config::reload();
        const std::string hash = security::hash_password("mestre");
        const std::string apps = security::hash_app_passwords(Json{{"balanca", "senha-balanca"}}).value_or("");
        Json list = Json::array();
        for (int i = 0; i < 1000; ++i)
            list.push_back({{"company_id", "EMPRESA" + std::to_string(i)},
                            {"name", "Frigorífico " + std::to_string(i)},
                            {"email", "empresa" + std::to_string(i) + "@x.com"},
                            {"password_hash", hash},
                            {"api_token", std::string(60, 'a') + std::to_string(1000 + i)},
                            {"app_passwords", apps},
                            {"address", R"({"city": "Goiânia", "federal_unit": "GO"})"},
                            {"r2_config", reg::sealed_r2_text({{"account_id", "conta"},
                                                               {"api_token", "token-r2-" + std::to_string(i)},
                                                               {"bucket_name", "balde"}})}});
        reg::save_companies(list);
        server::company_access::forget_registry_cache();

        aa::install(std::make_shared<aa::OperatorCredential>("op@x.com", "senha-op"));
        cookie = "admin_token=" + aa::credential()->issue_token() + "; admin_csrf=csrf1";
        auto o = server::AppOptions::from_environment();
        o.settings.hosted = true;
        o.settings.log_level = "WARNING";
        o.settings.rate_limit_capacity = 1000000000;
        app = server::build_app(o);
    }
    server::Request request(const std::string& method, const std::string& path) const {
        server::Request r;
        r.method = method;
        r.path = path;
        r.headers = {{"Cookie", cookie}, {"X-CSRF-Token", "csrf1"}};
        r.peer_ip = "127.0.0.1";
        r.peer_loopback = true;
        return r;
    }
};

Hosted& hosted() {
    static Hosted h;
    return h;
}

void BM_ListOf1000Companies(benchmark::State& state) {
    auto& h = hosted();
    for (auto _ : state) {
        auto r = h.request("GET", "/api/admin/companies");
        auto answer = h.app->handle(r);
        if (answer.status != 200) state.SkipWithError("list refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ListOf1000Companies)->Unit(benchmark::kMillisecond);

void BM_ExportOf1000Companies(benchmark::State& state) {
    auto& h = hosted();
    for (auto _ : state) {
        auto r = h.request("POST", "/api/admin/export");
        auto answer = h.app->handle(r);
        if (answer.status != 200) state.SkipWithError("export refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ExportOf1000Companies)->Unit(benchmark::kMillisecond);

// The derivation every creation pays, to set the creation against.
void BM_OnePasswordDerivation(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(security::hash_password("mestre-novo"));
}
BENCHMARK(BM_OnePasswordDerivation)->Unit(benchmark::kMillisecond);

// One rewrite of the registry file of 1,000 companies: what a creation pays
// beside its derivation.
void BM_OneRegistryRewrite(benchmark::State& state) {
    hosted();
    for (auto _ : state) benchmark::DoNotOptimize(reg::update_company("EMPRESA1", {{"phone", "62"}}));
}
BENCHMARK(BM_OneRegistryRewrite)->Unit(benchmark::kMillisecond);

// Each creation beside a derivation of its own, timed apart from it under the
// same load: "beyond_derivation_ms" is what the creation costs over the one
// derivation it pays (the e-mail and id checks and the write of the registry's
// unchanged part run during it; the new record's append and the file's
// confirmation on disk after it).
void BM_InstallerCreatesACompanyBeside1000(benchmark::State& state) {
    auto& h = hosted();
    static std::atomic<int> n{0};
    using Clock = std::chrono::steady_clock;
    double created_ms = 0, derived_ms = 0;
    for (auto _ : state) {
        const int i = ++n;
        auto r = h.request("POST", "/api/installation/create-company");
        // Each from its own address: the installer's guard allows 10 an hour.
        r.peer_ip = "10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        r.peer_loopback = false;
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = Json{{"name", "Nova"}, {"email", "nova" + std::to_string(i) + "@x.com"}, {"password", "mestre-novo"}}
                     .dump();
        const auto t0 = Clock::now();
        auto answer = h.app->handle(r);
        created_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (answer.status != 200 || answer.body.find("\"success\":true") == std::string::npos)
            state.SkipWithError(answer.body.c_str());
        benchmark::DoNotOptimize(answer);
        state.PauseTiming();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(security::hash_password("mestre-novo"));
        derived_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["derivation_ms"] = derived_ms / runs;
    state.counters["beyond_derivation_ms"] = (created_ms - derived_ms) / runs;
}
BENCHMARK(BM_InstallerCreatesACompanyBeside1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
