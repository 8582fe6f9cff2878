// What the desktop's pushes cost: the archive's change check over a folder of
// 2,000 files (200 MB), a burst of 1,000 debounced push requests, and the
// peak memory of a 200 MB report upload (counter "peak_MiB") to a loopback
// listener that throws the bytes away.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "support/sink_http.hpp"
#include "sync/cloud_link.hpp"
#include "sync/dados_curral_zip.hpp"

namespace {

namespace fs = std::filesystem;

void sparse_file(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary) << "x"; }
    fs::resize_file(path, size);  // no disk and no time to make it
}

void BM_ArchiveSignatureWalk2000Files(benchmark::State& state) {
    bench_support::make_bench_env();
    const fs::path root = config::globals().DADOS_CURRAL_DIR;
    // 40 day folders of 50 documents of 100 KiB, as a busy year leaves them.
    for (int day = 0; day < 40; ++day)
        for (int f = 0; f < 50; ++f)
            sparse_file(root / ("2026-03-" + std::to_string(day)) / ("ficha_" + std::to_string(f) + ".pdf"),
                        100 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(db_server_sync::_dados_curral_newest_mtime(root));
    state.counters["files"] = 2000;
}
BENCHMARK(BM_ArchiveSignatureWalk2000Files)->Unit(benchmark::kMillisecond);

void BM_ThousandDebouncedPushRequests(benchmark::State& state) {
    bench_support::make_bench_env();
    // Unpaired and without a worker program: the push the burst ends in sends nothing.
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i) db_server_sync::agendar_envio_servidor(60.0);
    cloud_link_calls::clear();
}
BENCHMARK(BM_ThousandDebouncedPushRequests)->Unit(benchmark::kMillisecond);

void BM_Report200MiBUploadPeakMemory(benchmark::State& state) {
    const fs::path dir = bench_support::make_bench_env();
    test_support::SinkHttp sink;
    ::setenv("SERVER_URL", sink.url().c_str(), 1);
    config::reload();
    secure_store::save_company_config({{"company_id", "FRIGO"}, {"api_token", "tok-bench"}});
    const fs::path report = dir / "2026-03-05" / "grande.pdf";
    sparse_file(report, 200ull * 1024 * 1024);
    double peak = 0;
    for (auto _ : state) {
        const auto before = test_support::reset_peak_memory();
        const OpResult r = db_server_sync::enviar_relatorio_para_servidor(report, "2026-03-05");
        if (!r.ok) state.SkipWithError(r.message.c_str());
        peak = std::max(peak, static_cast<double>(test_support::peak_memory() - before) / (1024.0 * 1024.0));
    }
    state.counters["peak_MiB"] = peak;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200ll * 1024 * 1024);
}
BENCHMARK(BM_Report200MiBUploadPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
