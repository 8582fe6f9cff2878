// The scale floor's closing and the TV's brands:
//   - a day close of two scale files of 5,000 rows each: both copied into
//     "backup" and cut back to their header (the target: under 30 ms);
//   - the monitored brands over a record file of 20,000 records, 60 closed
//     brands (under 20 ms).
//
//   bench_fechamento [--benchmark_filter=...]
//
// Runs in a temporary program folder of its own, as an unpaired desktop (the
// close asks no hosted server).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/text/json_utils.hpp"
#include "server/services/floor/fechamento.hpp"
#include "server/services/floor/tv_monitor.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string scale_file(int rows) {
    std::string s =
        "DATA,HORA,TICKET,PESO_ENTRADA,PESO_SAIDA,PESO_LIQUIDO,PLACA,MOTORISTA,FORNECEDOR,PRODUTO,OBSERVACOES,FERRO,"
        "ESPÉCIE,MACHOS,FÊMEAS,TOTAL,ORIGEM,LOTE_FECHADO\r\n";
    for (int i = 0; i < rows; ++i)
        s += "15/12/2026,08:00:00,T" + std::to_string(i) + ",1200,800,400,ABC1D23,JOÃO,FAZENDA BOA VISTA,BOI,,F" +
             std::to_string(i % 300) + ",Bovino,6,6,12,BALANÇA,\r\n";
    return s;
}

void BM_DayCloseOfTwoFilesOf5000Rows(benchmark::State& state) {
    bench_support::make_bench_env();
    const fs::path entry = *config::get_company_balanca_entrada_path();
    const fs::path session = *config::get_company_balanca_session_path();
    const std::string rows = scale_file(5000);
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(entry.parent_path() / "backup", ec);
        write(entry, rows);
        write(session, rows);
        state.ResumeTiming();
        const auto r = server::floor::fechamento::fechar_dia("{}", std::nullopt);
        if (r.status != 200) state.SkipWithError(r.body.c_str());
    }
}
BENCHMARK(BM_DayCloseOfTwoFilesOf5000Rows)->Unit(benchmark::kMillisecond);

void BM_MonitoredBrandsOver20000Records(benchmark::State& state) {
    bench_support::make_bench_env();
    Json closed = Json::array();
    for (int i = 0; i < 60; ++i) closed.push_back({{"ferro", std::to_string(600 + i * 5)}, {"especie", "Bovino"}});
    write(config::get_company_ferros_fechados_path(), closed.dump());
    std::string records = "DATA,CURRAL,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,MARCA,MUNICÍPIO (ORIGEM)\r\n";
    for (int i = 0; i < 20000; ++i)
        records += "15/12/2026,C" + std::to_string(i % 40) + "," + std::to_string(600 + i % 400) +
                   ".0,Bovino,5,7,12,VERDE,Serrinha - BA\r\n";
    write(*config::get_csv_path("Bovino"), records);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = server::floor::tv_monitor::ferros_monitorados_text("Bovino", std::nullopt);
        benchmark::DoNotOptimize(answer.data());
        bytes = answer.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MonitoredBrandsOver20000Records)->Unit(benchmark::kMillisecond);

// The part of the above that is the store's read of the record file.
void BM_ReadOf20000Records(benchmark::State& state) {
    bench_support::make_bench_env();
    std::string records = "DATA,CURRAL,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,MARCA,MUNICÍPIO (ORIGEM)\r\n";
    for (int i = 0; i < 20000; ++i)
        records += "15/12/2026,C" + std::to_string(i % 40) + "," + std::to_string(600 + i % 400) +
                   ".0,Bovino,5,7,12,VERDE,Serrinha - BA\r\n";
    write(*config::get_csv_path("Bovino"), records);
    for (auto _ : state) {
        auto read = database::safe_read_csv(*config::get_csv_path("Bovino"));
        benchmark::DoNotOptimize(read.table.row_count());
    }
}
BENCHMARK(BM_ReadOf20000Records)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
