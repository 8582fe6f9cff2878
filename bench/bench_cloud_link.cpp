// What every call to the hosted server pays before and after it goes out: the
// token header (from the cache of the paired company file), the revoked-token
// test of a large refusal, and the watch on a call without the token.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "core/config/secure_store.hpp"
#include "sync/cloud_link.hpp"

namespace {

void BM_ApiHeadersFromCache(benchmark::State& state) {
    bench_support::make_bench_env();
    secure_store::save_company_config({{"company_id", "FRIGO"}, {"api_token", "tok-bench-0123456789"}});
    (void)db_server_sync::_api_headers();  // fills the cache
    for (auto _ : state) benchmark::DoNotOptimize(db_server_sync::_api_headers());
}
BENCHMARK(BM_ApiHeadersFromCache);

http_client::Reply refusal(bool json) {
    http_client::Reply r;
    r.status = 403;
    std::string filler;
    while (filler.size() < 64 * 1024) filler += "Acesso negado para esta empresa e este recurso. ";
    filler.resize(64 * 1024 - 64);
    r.body = json ? R"({"detail": ")" + filler + R"("})" : filler;
    return r;
}

void BM_RevocationTest64KiBPlain(benchmark::State& state) {
    const auto r = refusal(false);
    for (auto _ : state) benchmark::DoNotOptimize(db_server_sync::_is_token_revoked_response(r));
}
BENCHMARK(BM_RevocationTest64KiBPlain);

void BM_RevocationTest64KiBJson(benchmark::State& state) {
    const auto r = refusal(true);
    for (auto _ : state) benchmark::DoNotOptimize(db_server_sync::_is_token_revoked_response(r));
}
BENCHMARK(BM_RevocationTest64KiBJson);

void BM_WatchWithoutTheTokenHeader(benchmark::State& state) {
    const auto r = refusal(false);
    const http_client::Headers headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}};
    for (auto _ : state) db_server_sync::_notify_token_revoked(r, headers);
}
BENCHMARK(BM_WatchWithoutTheTokenHeader);

}  // namespace

BENCHMARK_MAIN();
