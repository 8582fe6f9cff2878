// The cost of a guarded request on the hosted server with 1,000 companies in
// "companies.json" (the guard alone, and the whole application chain without
// the socket), and of copying a 500-file company folder to a loopback stand-in
// of the object-storage API.
//
//     build/bin/bench_company_access

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"
#include "server/services/r2_sync.hpp"
#include "support/r2_fake.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;

// The environment and the reload come first because companies_file() has to resolve inside the
// temporary root. The token is made last, as its company must already be in the file.
struct Hosted {
    std::string token;
    Hosted() {
        bench_support::make_bench_env();
        platform::set_env("SERVER_MODE", "1");
        config::reload();
        Json list = Json::array();
        for (int i = 0; i < 1000; ++i) list.push_back({{"company_id", "EMPRESA" + std::to_string(i)}, {"name", "x"}});
        fs::create_directories(ca::companies_file().parent_path());
        // The unnamed stream closes at the end of this statement, so the list is fully written
        // before the token call works on the registry.
        std::ofstream(ca::companies_file()) << list.dump(2);
        token = ca::generate_company_api_token("EMPRESA777");
    }
};

Hosted& hosted() {
    static Hosted h;
    return h;
}

// The id in the query has to be the one the token was made for. Callers build a new request in
// every iteration, so no call sees what the guard left in an earlier one; the building is timed
// too.
server::Request guarded_request(const std::string& token) {
    server::Request r;
    r.method = "GET";
    r.path = "/api/sync/probe";
    r.raw_query = "company_id=EMPRESA777";
    r.headers = {{"X-API-Token", token}};
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    return r;
}

void BM_GuardAlone(benchmark::State& state) {
    const auto& h = hosted();
    for (auto _ : state) {
        auto r = guarded_request(h.token);
        ca::require_company_access(r, std::nullopt);
        benchmark::DoNotOptimize(r.company_id);
    }
}
BENCHMARK(BM_GuardAlone)->Unit(benchmark::kMicrosecond);

void BM_GuardedRequestThroughTheApplication(benchmark::State& state) {
    const auto& h = hosted();
    auto o = server::AppOptions::from_environment();
    o.settings.hosted = true;
    o.settings.log_level = "WARNING";
    // One address sends every request, so the bucket must outlast any number of iterations.
    o.settings.rate_limit_capacity = 1000000000;
    auto app = server::build_app(o);
    // The route exists only in this application object. Its handler calls the guard as well, and
    // dereferences the company id only after that call has returned.
    app->get("/api/sync/probe", [](server::Request& r) {
        ca::require_company_access(r, std::nullopt);
        return server::Response::json(200, {{"company", *ca::_get_company_id_from_request(&r)}});
    });
    for (auto _ : state) {
        auto r = guarded_request(h.token);
        auto answer = app->handle(r);
        // Without this check a quick refusal would pass for a fast guarded request.
        if (answer.status != 200) state.SkipWithError("guard refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GuardedRequestThroughTheApplication)->Unit(benchmark::kMicrosecond);

void BM_Copy500FilesToTheStorage(benchmark::State& state) {
    hosted();
    test_support::R2Fake fake("acc", "bkt", "tok", 1000);
    platform::set_env("R2_API_BASE", fake.base());
    ca::save_company_record({{"company_id", "COPIA"},
                             {"r2_config", {{"account_id", "acc"}, {"api_token", "tok"}, {"bucket_name", "bkt"}}}});
    const fs::path data = config::get_company_data_dir(std::string("COPIA"));
    for (int i = 0; i < 500; ++i) {
        // Spreads the files over ten folders of 50: number 123 becomes dia3/doc123.pdf.
        const fs::path p = data / ("dia" + std::to_string(i % 10)) / ("doc" + std::to_string(i) + ".pdf");
        fs::create_directories(p.parent_path());
        std::ofstream(p) << std::string(4096, 'x');
    }
    // The local files stay the same through the three iterations, so the later passes meet a
    // storage that already holds the first pass's objects.
    for (auto _ : state) server::r2_sync::_sync_company_to_r2("COPIA");
    // Counts the keys held at the end, not the uploads added up over the iterations.
    state.counters["objects"] = static_cast<double>(fake.keys().size());
}
BENCHMARK(BM_Copy500FilesToTheStorage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
