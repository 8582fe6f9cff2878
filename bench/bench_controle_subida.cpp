// The daily corral control sheet of a busy day (500 records, 42 landscape
// pages) and a pig lift sheet of 200 batches, drawn and written to disk.
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "documents/sheets/controle_diario.hpp"
#include "documents/sheets/ficha_subida.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path dir = bench_support::make_bench_env();
    return dir;
}

// Records of a day: GTA blocks of ten, every seventh record with an owner long
// enough to wrap (it prints on a block's first row only; the rest are ditto marks).
Records dia(int registros) {
    Records rows;
    for (int i = 0; i < registros; ++i) {
        const std::string dono = i % 7 == 0 ? "MARIA APARECIDA DOS SANTOS OLIVEIRA DE JESUS SOBRINHA" : "JOSÉ ARAÚJO";
        rows.push_back({{"HORA", "08:" + std::to_string(10 + i % 50)},
                        {"CURRAL", "C" + std::to_string(1 + i % 40)},
                        {"FERRO", std::to_string(700 + i % 90)},
                        {"ESPÉCIE", "Bovino"},
                        {"MACHOS", std::to_string(i % 12)},
                        {"FÊMEAS", std::to_string(i % 5)},
                        {"TOTAL", std::to_string(i % 12 + i % 5)},
                        {"PROP. (ORIGEM)", dono},
                        {"MUNICÍPIO (ORIGEM)", "CONCEIÇÃO DO JACUÍPE"},
                        {"DATA", "05/03/2025"},
                        {"G.T.A.", std::to_string(640000 + i / 10)}});
    }
    return rows;
}

void BM_ControleDiario500Registros(benchmark::State& state) {
    const fs::path out = root() / "controle";
    const Records rows = dia(500);
    const auto paginas = controle_diario::_paginas(
        controle_diario::_prepare_rows_with_gta_rules(controle_diario::_agrupar_por_gta(rows)));
    if (paginas.size() != 42) state.SkipWithError("expected 42 pages");
    for (auto _ : state) {
        DocumentResult r = controle_diario::gerar_tavernil_pdf(rows, out);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["paginas"] = static_cast<double>(paginas.size());
}

void BM_FichaSubida200Itens(benchmark::State& state) {
    const fs::path out = root() / "subida" / "2025-03-05";
    std::vector<ficha_subida::SubidaItem> itens;
    for (int i = 0; i < 200; ++i)
        itens.push_back({{"curral", "C" + std::to_string(1 + i % 40)},
                         {"ferro", std::to_string(700 + i % 90)},
                         {"marca", i % 3 == 0   ? "rosa matriz"
                                   : i % 3 == 1 ? "azul"
                                                : ""},
                         {"quantidade", std::to_string(10 + i % 30) + " cab"},
                         {"p_destino", i % 5 == 0 ? "FRIGORÍFICO SÃO JOÃO DO JACUÍPE LTDA" : "FRIGORÍFICO"},
                         {"id", std::to_string(i)}});
    for (auto _ : state) {
        DocumentResult r = ficha_subida::gerar_ficha_subida(itens, out);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(BM_ControleDiario500Registros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FichaSubida200Itens)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
