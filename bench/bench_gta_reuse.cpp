// The GTA reuse check over a year of history: 365 days x 2 species x 300 records
// per snapshot (one snapshot per species and day, every record with its GTA).
//
//   BM_ReuseCheckCached    the check as the entry form makes it while a person
//                          types, the usage index already built for today
//   BM_ReuseCheckUncached  the first check after a new snapshot: the index of the
//                          30-day window is built again
//   BM_BuildUsageIndex     the build alone, with the snapshots it parsed
//                          (counter snapshots_parsed; the window holds 31 days x 2)
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "store/database.hpp"
#include "store/sqlite_db.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kDays = 365;
constexpr int kRecords = 300;
const char* const kSpecies[] = {"Bovino", "Suíno"};

fs::path g_dir;

std::string days_ago(int n, const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_mday -= n;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// A species file of one day as the history writer stores it. Record i keeps its
// GTA for a week (days 0-6, 7-13, ...), so typed numbers have earlier uses to find.
std::string snapshot_json(int day, int species) {
    Json list = Json::array();
    const std::string data = days_ago(day, "%d/%m/%Y");
    const std::string stamp = days_ago(day, "%Y-%m-%d") + " 08:00:00";
    for (int i = 0; i < kRecords; ++i) {
        std::string n = std::to_string(i);
        list.push_back(Json{{"HORA", "08:" + std::to_string(10 + i % 50)},
                            {"CURRAL", "C" + std::to_string(i % 40)},
                            {"FERRO", std::to_string(100 + i)},
                            {"ESPÉCIE", kSpecies[species]},
                            {"MACHOS", std::to_string(i % 20)},
                            {"FÊMEAS", std::to_string(i % 15)},
                            {"TOTAL", std::to_string(i % 35)},
                            {"MUNICÍPIO (ORIGEM)", "SÃO FÉLIX DO XINGU"},
                            {"NOME DA FAZENDA", "FAZENDA BOA ESPERANÇA " + n},
                            {"PROP. (DESTINO)", "FRIGORÍFICO CENTRAL"},
                            {"PROP. (ORIGEM)", "JOÃO DA SILVA"},
                            {"DATA", data},
                            {"G.T.A.", "BA-" + std::to_string((day / 7) * 1000 + species * 500 + i)},
                            {"OBSERVAÇÕES", ""},
                            {"CURRAL_MACHOS", "C1"},
                            {"CURRAL_FEMEAS", "C2"},
                            {"TIMESTAMP_GTA", stamp},
                            {"MARCA", "VERDE"},
                            {"TIMESTAMP_MODIFICACAO", stamp},
                            {"CIDADE_BKP", "SAO FELIX DO XINGU"}});
    }
    return json_utils::dumps(list);
}

fs::path history() { return g_dir / "banco_rastreabilidade.db"; }

void build_history() {
    auto db = sqlite_db::Database::open(history(), sqlite_db::OpenMode::ReadWriteCreate);
    gestor_banco::_ensure_historico_table(db);
    sqlite_db::Transaction tx(db);
    auto st = db.prepare(
        "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int day = kDays - 1; day >= 0; --day) {
        for (int s = 0; s < 2; ++s) {
            // Every tenth day was written by a snapshot that knew only the typed date.
            std::string lote = day % 10 == 3 ? days_ago(day, "%d/%m/%Y") : days_ago(day, "%Y-%m-%d");
            st.reset();
            st.bind(1, lote + " 08:00:00#snapshot-" + days_ago(day, "%Y%m%d") + "180000000000");
            st.bind(2, lote).bind(3, kSpecies[s]).bind(4, snapshot_json(day, s)).bind(5, lote + " 18:00:00");
            st.run();
        }
    }
    tx.commit();
}

// A number typed today that was used on each of the days 7 to 13 days ago.
const std::string kTyped = "ba " + std::to_string(1000 + 42);

void BM_ReuseCheckCached(benchmark::State& state) {
    db_gta::_clear_gta_check_cache();
    auto first = database::verificar_gta_usado_outro_dia(kTyped);
    if (first.usos.empty()) state.SkipWithError("nenhum uso encontrado");
    for (auto _ : state) {
        auto v = database::verificar_gta_usado_outro_dia(kTyped, days_ago(0, "%d/%m/%Y"));
        benchmark::DoNotOptimize(v);
    }
    state.counters["usos"] = static_cast<double>(first.usos.size());
}
BENCHMARK(BM_ReuseCheckCached)->Unit(benchmark::kMicrosecond);

void BM_ReuseCheckUncached(benchmark::State& state) {
    for (auto _ : state) {
        db_gta::_clear_gta_check_cache();
        auto v = database::verificar_gta_usado_outro_dia(kTyped, days_ago(0, "%d/%m/%Y"));
        if (v.usos.empty()) state.SkipWithError("nenhum uso encontrado");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReuseCheckUncached)->Unit(benchmark::kMillisecond);

void BM_BuildUsageIndex(benchmark::State& state) {
    db_gta::UsageIndexStats stats;
    for (auto _ : state) {
        stats = {};
        auto index = db_gta::_build_gta_usage_index(history(), static_cast<int>(state.range(0)), &stats);
        benchmark::DoNotOptimize(index);
    }
    state.counters["snapshots_total"] = static_cast<double>(stats.snapshots_total);
    state.counters["snapshots_parsed"] = static_cast<double>(stats.snapshots_parsed);
    state.counters["records"] = static_cast<double>(stats.records_seen);
}
BENCHMARK(BM_BuildUsageIndex)->Arg(30)->Arg(90)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;
    build_history();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
