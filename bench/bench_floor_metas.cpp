// The floor phones' polled figures over a full day:
//
//  - the scale summary ("Realizado") and the open lot's count of a 5,000-row
//    scale file, answered from the parsed-table cache (the file unchanged) and
//    cold (the cache emptied first, so the file is parsed again);
//  - the whole summary service, the goal's look-ups included;
//  - the remaining brands over 20,000 records and 2,000 scale rows with a
//    register of 1,000 brands.
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "core/text/files.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/metas.hpp"
#include "server/services/floor/resumos.hpp"
#include "server/services/floor/scale_table_cache.hpp"
#include "store/registers/ferros_cidade_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace fl = server::floor;

const std::string kCo = "PLANTA";
constexpr int kScaleRows = 5000;

std::string today() { return fl::today_text("%d/%m/%Y"); }

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, text);
}

// A day of scale rows: 60 brands, every tenth row closing its lot.
void write_scale(const fs::path& path, int rows, const std::string& day) {
    std::string text = "DATA,HORA,PLACA,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,ORIGEM,LOTE_FECHADO\r\n";
    for (int i = 0; i < rows; ++i) {
        const bool pig = i % 3 == 0;
        text += day + ",08:" + std::to_string(10 + i % 50) + ",ABC1D23," + std::to_string(600 + i % 60) + "," +
                (pig ? "Suíno" : "Bovino") + "," + std::to_string(i % 9) + "," + std::to_string(i % 7) + "," +
                (i % 11 == 0 ? "" : std::to_string(1 + i % 30)) + ",SERRINHA," + (i % 10 == 9 ? "S" : "") + "\r\n";
    }
    write_text(path, text);
}

fs::path g_scale;

void setup_scale() {
    static bool done = false;
    if (done) return;
    done = true;
    bench_support::make_bench_env();
    g_scale = *config::get_company_balanca_entrada_path(kCo);
    write_scale(g_scale, kScaleRows, today());
    write_text(config::get_company_meta_path(kCo), R"({"BOVINO": {"meta": 3000}, "SUINO": {"meta": 1500}})");
}

void BM_SummaryCached(benchmark::State& state) {
    setup_scale();
    const std::string day = today();
    long long out = 0;
    for (auto _ : state) {
        auto read = fl::scale_table_cache::table(g_scale);
        out = fl::resumos::summarize_balanca_realizado(*fl::resumos::index_of(read.table), "Bovino", day);
        benchmark::DoNotOptimize(out);
    }
    state.counters["realizado"] = static_cast<double>(out);
}

void BM_LoteStatsCached(benchmark::State& state) {
    setup_scale();
    const std::string day = today();
    long long out = 0;
    for (auto _ : state) {
        auto read = fl::scale_table_cache::table(g_scale);
        out = fl::resumos::summarize_lote_lancado(*fl::resumos::index_of(read.table), "Suíno", "612", day);
        benchmark::DoNotOptimize(out);
    }
    state.counters["lancado"] = static_cast<double>(out);
}

void BM_SummaryCold(benchmark::State& state) {
    setup_scale();
    const std::string day = today();
    for (auto _ : state) {
        fl::scale_table_cache::forget();
        auto read = fl::scale_table_cache::table(g_scale);
        benchmark::DoNotOptimize(
            fl::resumos::summarize_balanca_realizado(*fl::resumos::index_of(read.table), "Bovino", day));
    }
}

void BM_LoteStatsCold(benchmark::State& state) {
    setup_scale();
    const std::string day = today();
    for (auto _ : state) {
        fl::scale_table_cache::forget();
        auto read = fl::scale_table_cache::table(g_scale);
        benchmark::DoNotOptimize(
            fl::resumos::summarize_lote_lancado(*fl::resumos::index_of(read.table), "Suíno", "612", day));
    }
}

// The service as the route runs it: the goal (brands of the day, typed goal)
// and the figures, the file unchanged.
void BM_SummaryService(benchmark::State& state) {
    setup_scale();
    Json out;
    for (auto _ : state) out = fl::resumos::balanca_summary("Bovino", kCo);
    state.counters["meta"] = out["meta"].get<double>();
}

void setup_restantes() {
    static bool done = false;
    if (done) return;
    done = true;
    setup_scale();
    const std::string day = today();
    // 20,000 cattle records over 1,000 brands, as the internal copy the apps read.
    std::string copy = "DATA,FERRO,ESPÉCIE,MACHOS,FÊMEAS,TOTAL,NOME DA FAZENDA\r\n";
    for (int i = 0; i < 20000; ++i)
        copy += day + "," + std::to_string(1000 + i % 1000) + ",Bovino,3,4,7,Fazenda Boa Vista\r\n";
    write_text(config::get_company_data_dir(kCo) / "internal_copy_Bovino.csv", copy);
    // 2,000 scale rows of those brands.
    std::string scale = "DATA,FERRO,ESPÉCIE,TOTAL\r\n";
    for (int i = 0; i < 2000; ++i) scale += day + "," + std::to_string(1000 + i % 1000) + ",Bovino,7\r\n";
    write_text(*config::get_company_balanca_entrada_path(kCo), scale);
    Json reg = Json::array();
    for (int c = 0; c < 50; ++c) {
        Json ferros = Json::array();
        for (int f = c; f < 1000; f += 50) ferros.push_back(std::to_string(1000 + f));
        reg.push_back({{"cidade", "CIDADE " + std::to_string(c)}, {"ferros", std::move(ferros)}});
    }
    ferros_cidade::substituir(config::get_company_ferros_path(kCo), reg);
}

void BM_FerrosRestantes(benchmark::State& state) {
    setup_restantes();
    std::string text;
    fl::metas::RestantesQuery q;
    q.species = "Bovino";
    q.exclude_closed = true;
    for (auto _ : state) text = fl::metas::ferros_restantes_text(q, kCo);
    const Json out = Json::parse(text);
    std::size_t items = 0;
    for (const auto& g : out) items += g["ferros"].size();
    state.counters["cidades"] = static_cast<double>(out.size());
    state.counters["itens"] = static_cast<double>(items);
}

}  // namespace

BENCHMARK(BM_SummaryCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoteStatsCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummaryCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoteStatsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FerrosRestantes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
