// The company's own data routes with 1,000 companies in the registry: the
// export of 1,000 occurrence photos (200 MB) built on disk, and the API
// token's issue beside the one password derivation it pays, both through the
// whole application chain without the socket.
//
//     build/bin/bench_lgpd

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "bench_support.hpp"
#include "core/platform/platform.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = company_registry;
namespace ca = server::company_access;

constexpr const char* kPassword = "mestre-forte-1";

struct Hosted {
    std::shared_ptr<server::App> app;
    std::string token;
    Hosted() {
        const fs::path root = bench_support::make_bench_env();
        fs::create_directories(root / "tmp");
        platform::set_env("TMPDIR", (root / "tmp").string());
        platform::set_env("SERVER_MODE", "1");
        config::reload();
        const std::string hash = security::hash_password(kPassword);
        Json list = Json::array();
        for (int i = 0; i < 1000; ++i)
            list.push_back({{"company_id", i == 0 ? std::string("ACME") : "EMPRESA" + std::to_string(i)},
                            {"name", "Frigorífico " + std::to_string(i)},
                            {"email", "empresa" + std::to_string(i) + "@x.com"},
                            {"password_hash", hash}});
        reg::save_companies(list);
        ca::forget_registry_cache();
        token = ca::generate_company_api_token("ACME");
        config::ensure_company_dirs("ACME");
        // 1,000 photos of 200 KB, as a phone sends them (already compressed).
        std::string photo(200 * 1024, '\0');
        std::uint64_t x = 88172645463325252ull;
        for (auto& c : photo) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        const fs::path photos = config::company_folder("ACME") / "OCORRENCIAS";
        for (int i = 0; i < 1000; ++i) {
            const fs::path p = photos / std::to_string(600 + i % 50) / ("foto_" + std::to_string(i) + ".jpg");
            fs::create_directories(p.parent_path());
            photo.replace(0, 8, std::to_string(10000000 + i));
            std::ofstream(p, std::ios::binary) << photo;
        }
        auto o = server::AppOptions::from_environment();
        o.settings.hosted = true;
        o.settings.log_level = "WARNING";
        o.settings.rate_limit_capacity = 1000000000;
        app = server::build_app(o);
    }
};

Hosted& hosted() {
    static Hosted h;
    return h;
}

server::Request request(const std::string& method, const std::string& path) {
    server::Request r;
    r.method = method;
    r.path = path;
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    return r;
}

void BM_ExportOf1000Photos(benchmark::State& state) {
    auto& h = hosted();
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        auto r = request("GET", "/api/company/export-data");
        r.raw_query = "company_id=ACME";
        r.headers = {{"X-API-Token", h.token}};
        auto answer = h.app->handle(r);
        if (answer.status != 200) state.SkipWithError(answer.body.c_str());
        bytes = answer.content_length();
        // Sending is the socket's part: the archive built is what the route costs.
        std::error_code ec;
        if (answer.file) fs::remove(*answer.file, ec);
    }
    state.counters["archive_mb"] = static_cast<double>(bytes) / 1048576.0;
}
BENCHMARK(BM_ExportOf1000Photos)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each issue beside a derivation of its own, timed apart from it under the
// same load: "beyond_derivation_ms" is what the route costs over the one
// derivation it pays (the registry look-up, the throttle, the answer).
void BM_ApiTokenBesideOneDerivation(benchmark::State& state) {
    auto& h = hosted();
    static std::atomic<int> n{0};
    using Clock = std::chrono::steady_clock;
    double issued_ms = 0, derived_ms = 0;
    for (auto _ : state) {
        const int i = ++n;
        auto r = request("POST", "/api/company/api-token");
        // Each from its own address, as the login throttle counts them apart.
        r.peer_ip = "10.60." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        r.peer_loopback = false;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = Json{{"email", "EMPRESA0@x.com"}, {"password", kPassword}}.dump();
        const auto t0 = Clock::now();
        auto answer = h.app->handle(r);
        issued_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (answer.status != 200 || answer.body.find(h.token) == std::string::npos)
            state.SkipWithError(answer.body.c_str());
        state.PauseTiming();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(security::hash_password(kPassword));
        derived_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["derivation_ms"] = derived_ms / runs;
    state.counters["beyond_derivation_ms"] = (issued_ms - derived_ms) / runs;
}
BENCHMARK(BM_ApiTokenBesideOneDerivation)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
