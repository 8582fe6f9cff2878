// The web apps' history reads and the GTA of a history record, over the
// desktop's history file:
//
//   BM_DatesOf2000Snapshots/<limit>   the dates of one species among 2,000
//                                     snapshots, the cache emptied each time
//   BM_SearchYearCold/<mode>          a search over 365 snapshots of 2,000
//                                     records, cache emptied: 0 a brand that
//                                     every day holds (its 101st record), 1 a
//                                     text no record holds (every snapshot
//                                     read whole)
//   BM_SearchYearCached               the same search answered by the cache
//   BM_ApplyGtaOn20000                a GTA applied to a record of a
//                                     20,000-record snapshot (read, rewrite)
//   BM_ParseDump20000/<dump>          that snapshot's whole list parsed (and
//                                     written back), for scale
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "server/services/history_pending.hpp"
#include "server/services/history_reads.hpp"
#include "server/services/history_rows.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"

namespace fs = std::filesystem;
namespace reads = server::history_reads;

namespace {

constexpr int kDays = 365, kRecords = 2000, kBig = 20000, kDatesSnapshots = 2000;
const std::string kBigTs = "2025-12-31 08:00:00#snapshot-grande";

std::string records_json(const std::string& day, int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Json{{"HORA", "08:10"},
                            {"CURRAL", "C" + std::to_string(i % 40)},
                            {"FERRO", std::to_string(100 + i % 900)},
                            {"ESPÉCIE", "Bovino"},
                            {"MACHOS", std::to_string(i % 20)},
                            {"FÊMEAS", std::to_string(i % 15)},
                            {"TOTAL", std::to_string(i % 35)},
                            {"MUNICÍPIO (ORIGEM)", "SÃO FÉLIX DO XINGU - PA"},
                            {"NOME DA FAZENDA", "FAZENDA BOA ESPERANÇA " + std::to_string(i)},
                            {"PROP. (DESTINO)", "FRIGORÍFICO CENTRAL"},
                            {"PROP. (ORIGEM)", "JOÃO DA SILVA"},
                            {"DATA", day},
                            {"G.T.A.", i % 3 ? "BA-" + std::to_string(500000 + i) : ""},
                            {"TIMESTAMP_MODIFICACAO", day + " 08:10:00"}});
    return list.dump();
}

// The year's history file is large (about 280 MB): it goes when the program ends.
struct Folder {
    fs::path dir;
    ~Folder() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

fs::path setup() {
    static Folder folder;
    static fs::path db;
    if (!db.empty()) return db;
    folder.dir = bench_support::make_bench_env();
    db = config::get_company_db_path();
    auto conn = sqlite_db::Database::open(db, sqlite_db::OpenMode::ReadWriteCreate);
    gestor_banco::_ensure_historico_table(conn);
    conn.exec("BEGIN");
    auto insert = conn.prepare(
        "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
        "VALUES (?1, ?2, ?3, ?4, '2026-01-01 00:00:00')");
    auto add = [&](const std::string& ts, const std::string& day, const std::string& especie, const std::string& js) {
        insert.reset();
        insert.bind(1, ts).bind(2, day).bind(3, especie).bind(4, js);
        insert.run();
    };
    for (int d = 0; d < kDays; ++d) {
        char day[16];
        std::snprintf(day, sizeof day, "2026-%02d-%02d", 1 + d / 31 % 12, 1 + d % 28);
        add(std::string(day) + " 08:00:00#snapshot-" + std::to_string(100000 + d), day, "Bovino",
            records_json(day, kRecords));
    }
    const std::string small = records_json("2026-01-01", 1);
    for (int i = 0; i < kDatesSnapshots; ++i)
        add("2024-01-01 08:00:00#snapshot-" + std::to_string(100000 + i), "2024-01-01", "Suíno", small);
    add(kBigTs, "2025-12-31", "Bovino", records_json("2025-12-31", kBig));
    conn.exec("COMMIT");
    return db;
}

void BM_DatesOf2000Snapshots(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        server::history_rows::_history_cache_invalidate();
        benchmark::DoNotOptimize(reads::get_history_dates("SUINO", state.range(0)));
    }
}
BENCHMARK(BM_DatesOf2000Snapshots)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// Brand 200 is first the 101st record of every day (100 + i % 900).
const char* query_of(int mode) { return mode == 0 ? "F200" : "NENHUM TEXTO ASSIM"; }

void BM_SearchYearCold(benchmark::State& state) {
    setup();
    const char* query = query_of(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        server::history_rows::_history_cache_invalidate();
        found = reads::search_history("Bovino", query).size();
    }
    state.counters["snapshots"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchYearCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchYearCached(benchmark::State& state) {
    setup();
    server::history_rows::_history_cache_invalidate();
    reads::search_history("Bovino", query_of(0));
    for (auto _ : state) benchmark::DoNotOptimize(reads::search_history("Bovino", query_of(0)));
}
BENCHMARK(BM_SearchYearCached)->Unit(benchmark::kMicrosecond);

void BM_ApplyGtaOn20000(benchmark::State& state) {
    setup();
    int n = 0;
    for (auto _ : state) {
        server::Request r;
        r.method = "POST";
        r.path = "/api/history/pending/apply-gta";
        r.body = Json{{"record_id", "HIST|Bovino|" + kBigTs + "|" + std::to_string(n++ % kBig)},
                      {"payload", {{"gta", "BA-" + std::to_string(n)}, {"fazenda", "Fazenda Nova"}}}}
                     .dump();
        const auto answer = server::history_pending::apply_gta(r);
        if (answer.status != 200) state.SkipWithError("apply failed");
    }
}
BENCHMARK(BM_ApplyGtaOn20000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

namespace {
// For scale: the whole 20,000-record list parsed (0) and written back (1),
// what a change of one record would cost if it went through the whole list.
void BM_ParseDump20000(benchmark::State& state) {
    const std::string text = records_json("2025-12-31", kBig);
    for (auto _ : state) {
        auto j = json_utils::parse(text);
        if (state.range(0)) benchmark::DoNotOptimize(json_utils::dumps(*j));
    }
}
BENCHMARK(BM_ParseDump20000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}  // namespace
BENCHMARK_MAIN();
