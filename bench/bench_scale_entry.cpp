// The scale entry's costs over a day of 20,000 cattle records in the history
// database, as the store's snapshot writer leaves it:
//
//  - the brands of the day from the cache (the newest snapshot unchanged);
//  - the scale check's read of the same (no answer built);
//  - the brands of the day right after a newer snapshot arrived (its records
//    read and scanned again, the day file rewritten);
//  - one scale insert with its brand check on a day whose scale files hold
//    2,000 rows (counter p50_ms: the median of the iterations).
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/text/text_table.hpp"
#include "server/services/floor/balanca_rows.hpp"
#include "server/services/floor/ferros_dia.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"

namespace fs = std::filesystem;
namespace fd = server::floor::ferros_dia;

namespace {

constexpr int kRecords = 20000;
constexpr int kScaleRows = 2000;

fs::path g_root;

// The cattle file of the day and its snapshot in the history database.
void write_snapshot() {
    TextTable t({"DATA", "HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)",
                 "NOME DA FAZENDA", "PROP. (DESTINO)", "PROP. (ORIGEM)", "G.T.A.", "OBSERVACOES",
                 "TIMESTAMP_MODIFICACAO"});
    for (int i = 0; i < kRecords; ++i)
        t.add_named_row(TextTable::NamedCells{{"DATA", "15/12/2026"},
                                              {"HORA", "08:10"},
                                              {"CURRAL", std::to_string(i % 40)},
                                              {"FERRO", std::to_string(600 + i % 900) + "--" + std::to_string(i % 7)},
                                              {"ESPÉCIE", "Bovino"},
                                              {"MACHOS", "3"},
                                              {"FÊMEAS", "4"},
                                              {"TOTAL", "7"},
                                              {"MUNICÍPIO (ORIGEM)", "Itabuna - BA"},
                                              {"NOME DA FAZENDA", "Fazenda Boa Vista do Sul"},
                                              {"PROP. (DESTINO)", "Frigorífico Central"},
                                              {"PROP. (ORIGEM)", "Maria da Silva Santos"},
                                              {"G.T.A.", std::to_string(100000 + i)},
                                              {"OBSERVACOES", ""},
                                              {"TIMESTAMP_MODIFICACAO", "2026-12-15 08:00:00"}});
    database::safe_to_csv(t, *config::get_csv_path("Bovino"));
    gestor_banco::salvar_consulta_historica("Bovino");
}

// A newer snapshot of the same records: the newest row copied under a greater time.
void newer_snapshot(int n) {
    auto db = sqlite_db::Database::open(config::get_company_db_path(std::nullopt), sqlite_db::OpenMode::ReadWrite);
    auto st = db.prepare(
        "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
        "SELECT ts_referencia || ?1, data_lote, especie, dados_json, data_atualizacao FROM historico_lotes "
        "ORDER BY ts_referencia DESC LIMIT 1");
    st.bind(1, "#" + std::to_string(100000 + n));
    st.run();
}

void setup() {
    if (!g_root.empty()) return;
    g_root = bench_support::make_bench_env();
    write_snapshot();
}

void BM_BrandsOfTheDayCached(benchmark::State& state) {
    setup();
    fd::ferros_validos_do_dia();
    for (auto _ : state) benchmark::DoNotOptimize(fd::ferros_validos_do_dia());
}
BENCHMARK(BM_BrandsOfTheDayCached)->Unit(benchmark::kMicrosecond);

// The same read as the scale check makes it, without building the answer.
void BM_ScaleCheckBrandsCached(benchmark::State& state) {
    setup();
    fd::backup_do_dia();
    for (auto _ : state) benchmark::DoNotOptimize(fd::backup_do_dia());
}
BENCHMARK(BM_ScaleCheckBrandsCached)->Unit(benchmark::kMicrosecond);

void BM_BrandsOfTheDayAfterNewSnapshot(benchmark::State& state) {
    setup();
    fd::ferros_validos_do_dia();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        newer_snapshot(++n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(fd::ferros_validos_do_dia());
    }
}
BENCHMARK(BM_BrandsOfTheDayAfterNewSnapshot)->Unit(benchmark::kMillisecond)->Iterations(30);

// Both scale files back to 2,000 rows of the day.
void fill_scale_day() {
    TextTable t(db_balanca::COLUNAS_BALANCA());
    for (int i = 0; i < kScaleRows; ++i)
        t.add_named_row(TextTable::NamedCells{{"DATA", "15/12/2026"},
                                              {"HORA", "09:00:00"},
                                              {"FERRO", std::to_string(600 + i % 900)},
                                              {"ESPÉCIE", "Bovino"},
                                              {"MACHOS", "3"},
                                              {"FÊMEAS", "4"},
                                              {"TOTAL", "7"},
                                              {"PESO_ENTRADA", "12000"},
                                              {"PLACA", "ABC1D23"}});
    database::safe_to_csv(t, *config::get_company_balanca_entrada_path(std::nullopt));
    database::safe_to_csv(t, *config::get_company_balanca_session_path(std::nullopt));
}

void BM_InsertOn2000RowDay(benchmark::State& state) {
    setup();
    fd::ferros_validos_do_dia();
    fill_scale_day();
    const std::string body =
        R"({"DATA": "15/12/2026", "HORA": "10:00:00", "FERRO": "640--5", "ESPÉCIE": "Bovino", "MACHOS": "3",
            "FÊMEAS": "4", "TOTAL": "7", "PESO_ENTRADA": "12000", "PLACA": "ABC1D23"})";
    std::vector<double> ms;
    int since_fill = 0;
    for (auto _ : state) {
        if (++since_fill > 100) {  // keep the day near 2,000 rows
            state.PauseTiming();
            fill_scale_day();
            since_fill = 0;
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = server::floor::balanca_rows::insert(body, std::nullopt);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (answer.status != 200) state.SkipWithError(answer.body.c_str());
    }
    if (!ms.empty()) {
        std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
        state.counters["p50_ms"] = ms[ms.size() / 2];
    }
}
BENCHMARK(BM_InsertOn2000RowDay)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
