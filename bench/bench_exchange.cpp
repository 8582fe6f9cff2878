// The desktop's uploads and the active-data API at the service level: a
// 50,000-row record file (about 8.5 MB) checked and stored, a save-all of
// 5,000 rows, and the status with every record file local (no storage call).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"
#include "core/text/json_utils.hpp"
#include "server/services/exchange/active_data.hpp"
#include "server/services/exchange/uploads.hpp"

namespace {

namespace up = server::exchange::uploads;
namespace ad = server::exchange::active_data;

std::string record_file(int rows) {
    std::string out =
        "DATA,HORA,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,CIDADE,PROPRIETARIO,FAZENDA,GTA,SERIE,CURRAL,OBS,"
        "TIMESTAMP_MODIFICACAO\n";
    for (int i = 0; i < rows; ++i)
        out += "15/12/2026,08:00," + std::to_string(1000 + i) +
               ",Bovino,3,2,5,FEIRA DE SANTANA,JOSE DA SILVA SANTOS,FAZENDA BOA VISTA,123456,A,12,sem "
               "observacao,2026-12-15 08:00:00.000000\n";
    return out;
}

void BM_RecordFileUpload50k(benchmark::State& state) {
    bench_support::make_bench_env();
    const std::string bytes = record_file(50000);
    for (auto _ : state) {
        const auto o = up::store_record_csv("Bovino", std::nullopt, bytes);
        if (!o.ok()) state.SkipWithError(o.message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RecordFileUpload50k)->Unit(benchmark::kMillisecond);

void BM_SaveAll5000(benchmark::State& state) {
    bench_support::make_bench_env();
    Json rows = Json::array();
    for (int i = 0; i < 5000; ++i)
        rows.push_back({{"DATA", "15/12/2026"},
                        {"FERRO", std::to_string(1000 + i)},
                        {"MACHOS", "3"},
                        {"FEMEAS", "2"},
                        {"CIDADE", "FEIRA DE SANTANA"},
                        {"OBS", "sem observacao"}});
    for (auto _ : state) {
        const auto saved = ad::save_all("Bovino", "", rows);
        if (!saved.ok()) state.SkipWithError(saved.detail.c_str());
    }
}
BENCHMARK(BM_SaveAll5000)->Unit(benchmark::kMillisecond);

void BM_StatusAllLocal(benchmark::State& state) {
    bench_support::make_bench_env();
    up::store_record_csv("Bovino", std::nullopt, record_file(10));
    up::store_record_csv("Suíno", std::nullopt, record_file(10));
    for (auto _ : state) {
        const Json s = ad::status("");
        if (s.size() != 2) state.SkipWithError("a species is missing");
    }
}
BENCHMARK(BM_StatusAllLocal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
