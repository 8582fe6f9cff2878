// The gate's cheap decisions and the operator's cookie check, in process:
//   - the public-path decision of a request path: under 1 µs;
//   - admin_logged_in on a valid "admin_token" cookie (parse, HMAC, revoked
//     set): under 5 µs.
//   build/bin/bench_admin_auth

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "admin/services/admin_auth.hpp"
#include "server/web/path_policy.hpp"

namespace {

namespace aa = admin::services::admin_auth;

void BM_PublicPathDecision(benchmark::State& state) {
    const char* paths[] = {"/", "/api/auth/me", "/balanca/entrada/", "/api/speciesX", "/sw.js", "/empresa/hub/"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(server::path_policy::is_public_path(paths[i++ % 6]));
}
BENCHMARK(BM_PublicPathDecision);

void BM_AdminLoggedIn(benchmark::State& state) {
    auto c = std::make_shared<aa::OperatorCredential>("op@x.com", "senha-do-benchmark");
    aa::install(c);
    server::Request r;
    r.method = "GET";
    r.headers = {{"Cookie", "admin_csrf=abc; admin_token=" + c->issue_token()}};
    for (auto _ : state) benchmark::DoNotOptimize(aa::admin_logged_in(r));
    if (!aa::admin_logged_in(r)) state.SkipWithError("the token was refused");
}
BENCHMARK(BM_AdminLoggedIn);

}  // namespace

BENCHMARK_MAIN();
