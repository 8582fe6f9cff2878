// The record grid over a busy day: 20,000 records (16,000 cattle, 3,500 pigs,
// 500 scale rows) in the real main window on the offscreen platform.
//
//  - the merged view read and prepared for the grid (what a change of a record
//    file costs, once);
//  - the filters and the rows of one load, in memory;
//  - a whole load into the grid model: a cache miss, every row, city mode;
//  - a search keystroke (brand, corral) over the cached table, which must not
//    read the record files again (the benchmark fails if it does);
//  - the cache key alone (fingerprints of the record files).
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>
#include <fstream>
#include <tuple>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "store/database.hpp"
#include "store/records/grid_rows.hpp"
#include "store/scale/db_balanca.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_data_operations.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
ui::MainWindow* g_window = nullptr;

constexpr int kCattle = 16000;
constexpr int kPigs = 3500;
constexpr int kScale = 500;

TextTable::Row record(int i, const char* especie) {
    const std::string n = std::to_string(i);
    const bool mixed = i % 9 == 0;
    return {"0" + std::to_string(6 + i % 12) + ":" + std::to_string(10 + i % 50),
            mixed ? "M:" + std::to_string(i % 40) + " F:" + std::to_string((i + 3) % 40) : std::to_string(i % 60),
            std::to_string(1 + i % 1500),
            especie,
            std::to_string(i % 20),
            i % 3 == 0 ? "" : std::to_string(i % 15),
            std::to_string(i % 20 + (i % 3 == 0 ? 0 : i % 15)),
            i % 2 ? "SERRINHA" : "CONCEIÇÃO DO COITÉ",
            "FAZENDA BOA ESPERANÇA " + n,
            "FRIGORÍFICO CENTRAL",
            "JOÃO DA SILVA " + std::to_string(i % 300),
            "10/05/2025",
            i % 4 == 0 ? "" : "BA-" + n,
            "",
            "",
            "",
            "2025-05-10 08:00:00",
            std::string(especie) == "Suíno" ? (i % 2 ? "VERDE" : "AZUL") : "",
            "2025-05-10 08:00:00"};
}

void write_day() {
    for (const auto& [especie, file, rows] :
         {std::tuple{"Bovino", "CONTROLE_RASTREABILIDADE_BOVINO.csv", kCattle},
          std::tuple{"Suíno", "CONTROLE_RASTREABILIDADE_SUINO.csv", kPigs}}) {
        TextTable t(database::COLUNAS_CSV());
        t.reserve_rows(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) t.add_row(record(i, especie));
        database::safe_to_csv(t, g_dir / file);
    }
    TextTable scale(db_balanca::COLUNAS_BALANCA());
    for (int i = 0; i < kScale; ++i)
        scale.add_named_row(TextTable::NamedCells{{"DATA", "10/05/2025"},
                                                  {"HORA", "10:30:00"},
                                                  {"FERRO", std::to_string(2000 + i)},
                                                  {"ESPÉCIE", "Bovino"},
                                                  {"TOTAL", std::to_string(10 + i % 30)}});
    database::safe_to_csv(scale, g_dir / "BALANCA_SESSION_CACHE.csv");
    std::string reg = "[";
    for (int c = 0; c < 30; ++c) {
        reg += std::string(c ? ", " : "") + "{\"cidade\": \"CIDADE " + std::to_string(c) + "\", \"ferros\": [";
        for (int b = 1 + c; b <= 1500; b += 30) reg += std::string(b > 1 + c ? ", " : "") + "\"" + std::to_string(b) + "\"";
        reg += "]}";
    }
    reg += "]";
    std::ofstream(g_dir / "ferros_cidade.json") << reg;
}

void all_species(ui::MainWindow& w) { w.especie_filtro_var.set("Todas"); }

// ---- the cached table, once per change of the files ----

void BM_MergedViewRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(database::ler_csv({}, true));
}
BENCHMARK(BM_MergedViewRead)->Unit(benchmark::kMillisecond);

// The table is moved in, as the window does; copying it is not counted.
void BM_PrepareForGrid(benchmark::State& state) {
    const TextTable merged = database::ler_csv({}, true);
    for (auto _ : state) {
        state.PauseTiming();
        TextTable copy = merged;
        state.ResumeTiming();
        auto view = grid_rows::prepare(std::move(copy));
        benchmark::DoNotOptimize(view);
        state.PauseTiming();
        view = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareForGrid)->Unit(benchmark::kMillisecond);

void BM_CacheKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ui::_get_tree_df_cache_key(*g_window));
}
BENCHMARK(BM_CacheKey)->Unit(benchmark::kMicrosecond);

// ---- filtering and rendering in memory ----

void BM_FilterAndRenderAllRows(benchmark::State& state) {
    const auto view = grid_rows::prepare(database::ler_csv({}, true));
    grid_rows::Filters f;
    f.especie = "Todas";
    for (auto _ : state) {
        auto order = grid_rows::filter_rows(view, f, {});
        benchmark::DoNotOptimize(grid_rows::render_rows(view, order, ""));
    }
}
BENCHMARK(BM_FilterAndRenderAllRows)->Unit(benchmark::kMillisecond);

// ---- loads into the grid model ----

void BM_LoadCacheMiss(benchmark::State& state) {
    all_species(*g_window);
    for (auto _ : state) {
        ui::_invalidate_tree_df_cache(*g_window);
        ui::carregar_dados_treeview(*g_window, "", "");
    }
    state.counters["linhas"] = g_window->treeview_dados->grid_model()->size();
}
BENCHMARK(BM_LoadCacheMiss)->Unit(benchmark::kMillisecond);

void load_cached(benchmark::State& state, const std::string& ferro, const std::string& curral, bool cities) {
    auto& w = *g_window;
    all_species(w);
    w._table_city_mode = cities;
    ui::carregar_dados_treeview(w, "", "");
    const auto cached = w._tree_df_cache;
    for (auto _ : state) ui::carregar_dados_treeview(w, ferro, curral);
    if (w._tree_df_cache != cached) state.SkipWithError("a busca leu os arquivos de novo");
    state.counters["linhas"] = w.treeview_dados->grid_model()->size();
    w._table_city_mode = false;
}

void BM_LoadAllRows(benchmark::State& state) { load_cached(state, "", "", false); }
BENCHMARK(BM_LoadAllRows)->Unit(benchmark::kMillisecond);

void BM_LoadCityMode(benchmark::State& state) { load_cached(state, "", "", true); }
BENCHMARK(BM_LoadCityMode)->Unit(benchmark::kMillisecond);

void BM_KeystrokeBrand(benchmark::State& state) { load_cached(state, "12", "", false); }
BENCHMARK(BM_KeystrokeBrand)->Unit(benchmark::kMillisecond);

void BM_KeystrokeBrandExact(benchmark::State& state) { load_cached(state, "120", "", false); }
BENCHMARK(BM_KeystrokeBrandExact)->Unit(benchmark::kMillisecond);

void BM_KeystrokeCorral(benchmark::State& state) { load_cached(state, "", "5", false); }
BENCHMARK(BM_KeystrokeCorral)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    write_day();

    int code = 0;
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_window = nullptr;
    }
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return code;
}
