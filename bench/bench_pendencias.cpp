// The pending-record services on a day of 20,000 records (one species file):
//
//   BM_MergedViewRead     the merged display view the services read to find a
//                         record (the part both operations share)
//   BM_SplitPending       a split of one record: find it, read, check and rewrite
//                         its file under the store lock, refresh the copy
//   BM_ApplyGta           a GTA applied to one record: stored GTA, partial update,
//                         record found again, copy refreshed, prefill hand-off
//   BM_PendingDocuments   the three documents of 10 records of two species
//                         (an unpaired desktop: nothing is uploaded)
//
// The cost of a split or an apply beyond the read is its time less
// BM_MergedViewRead's (once for a split, twice for an apply, which finds the
// record after its update). Runs in a temporary program folder of its own.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/server_pendencias.hpp"
#include "store/database.hpp"

namespace fs = std::filesystem;
namespace sp = server::server_pendencias;

namespace {

constexpr int kRows = 20000;

fs::path g_dir;
std::string g_day;  // the day file's bytes

std::string day_file() {
    std::string out = text::join(db_curral::COLUNAS_CSV(), ",") + "\r\n";
    for (int i = 0; i < kRows; ++i) {
        const std::string n = std::to_string(i);
        const std::string hh = std::to_string(10 + (i / 600) % 10), mm = std::to_string(10 + (i / 10) % 50);
        out += hh + ":" + mm + "," + std::to_string(i % 40) + "," + std::to_string(100 + i) + ",Bovino,10,5,15," +
               "Itabuna - BA,Fazenda " + n + ",Frigorífico,Produtor " + n + ",05/03/2026,,,,,,," + "2026-03-05 " + hh +
               ":" + mm + ":00\r\n";
    }
    return out;
}

fs::path bovino() { return g_dir / "CONTROLE_RASTREABILIDADE_BOVINO.csv"; }

void reset_day() {
    fs::remove(bovino());
    std::FILE* f = std::fopen(bovino().c_str(), "wb");
    std::fwrite(g_day.data(), 1, g_day.size(), f);
    std::fclose(f);
}

void setup() {
    if (!g_dir.empty()) return;
    g_dir = bench_support::make_bench_env();
    g_day = day_file();
    reset_day();
}

void BM_MergedViewRead(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        TextTable view = database::ler_csv({}, true);
        benchmark::DoNotOptimize(view.row_count());
    }
}
BENCHMARK(BM_MergedViewRead)->Unit(benchmark::kMillisecond);

void BM_SplitPending(benchmark::State& state) {
    setup();
    int row = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_day();
        state.ResumeTiming();
        auto r = sp::_split_pending_record_locally("CONTROLE_RASTREABILIDADE_BOVINO.csv|" + std::to_string(row), 3, 2);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        row = (row + 997) % kRows;
    }
}
BENCHMARK(BM_SplitPending)->Unit(benchmark::kMillisecond);

void BM_ApplyGta(benchmark::State& state) {
    setup();
    reset_day();
    int row = 0, n = 0;
    for (auto _ : state) {
        const Json payload = {{"gta", "BA " + std::to_string(100000 + n++)},
                              {"fazenda", "Fazenda Nova"},
                              {"prop_origem", "João"},
                              {"municipio", "Ilhéus - BA"},
                              {"prop_destino", "Frigo"}};
        auto r = sp::_apply_gta_payload_to_record_locally("CONTROLE_RASTREABILIDADE_BOVINO.csv|" + std::to_string(row),
                                                          payload);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        row = (row + 997) % kRows;
    }
}
BENCHMARK(BM_ApplyGta)->Unit(benchmark::kMillisecond);

void BM_PendingDocuments(benchmark::State& state) {
    setup();
    // A small day: 5 cattle and 5 pig records.
    fs::remove(bovino());
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        const bool pig = i % 2;
        Json rec = {{"HORA", "08:" + std::to_string(10 + i)},
                    {"CURRAL", std::to_string(1 + i / 2)},
                    {"FERRO", std::to_string(200 + i)},
                    {"ESPÉCIE", pig ? "Suíno" : "Bovino"},
                    {"MACHOS", "10"},
                    {"FÊMEAS", pig ? "0" : "5"},
                    {"TOTAL", pig ? "10" : "15"},
                    {"MUNICÍPIO (ORIGEM)", "Itabuna - BA"},
                    {"NOME DA FAZENDA", "Fazenda " + std::to_string(i)},
                    {"PROP. (DESTINO)", "Frigorífico"},
                    {"PROP. (ORIGEM)", "Produtor"},
                    {"DATA", "05/03/2026"},
                    {"G.T.A.", "G" + std::to_string(i)}};
        database::salvar_registro(rec);
        ids.push_back(
            std::string(pig ? "CONTROLE_RASTREABILIDADE_SUINO.csv|" : "CONTROLE_RASTREABILIDADE_BOVINO.csv|") +
            std::to_string(i / 2));
    }
    for (auto _ : state) {
        auto r = sp::_generate_pending_documents_for_record_ids(ids);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
    }
    reset_day();
    fs::remove(g_dir / "CONTROLE_RASTREABILIDADE_SUINO.csv");
}
BENCHMARK(BM_PendingDocuments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
