// The slaughter order of a busy day: 1,000 lots from 80 cities. The city
// boxes and their placement are what the reorder dialog's preview runs again
// at every change; the PDF is the whole generator, records to file.
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/text/text_table.hpp"
#include "documents/slaughter_order/descida_generator.hpp"

namespace fs = std::filesystem;

namespace {

// Times the slaughter order in two parts: the city blocks with their layout, computed in memory,
// and two PDF reports written under one output folder. root() has to run first, since it makes the
// environment and both register files. dia() and dados() then derive the same 1,000 lots from the
// same index arithmetic, one as the table the PDF generators take, the other as records grouped by
// city. The inputs are built before each timing loop.
constexpr int CIDADES = 80, LOTES = 1000;

std::string cidade(int c) { return "CIDADE " + std::to_string(c); }
// With 80 cities of five brands the argument runs from 0 to 399, so no two cities share a brand:
// city 79 has 495 to 499.
std::string ferro(int i) { return std::to_string(100 + i % 400); }  // five brands per city

// The static is filled on the first call and reused afterwards, so the benchmarks can be filtered
// or run in any order.
const fs::path& root() {
    static const fs::path dir = [] {
        const fs::path d = bench_support::make_bench_env();
        std::string reg = "[";
        for (int c = 0; c < CIDADES; ++c) {
            reg += (c ? "," : "") + std::string("{\"cidade\": \"") + cidade(c) + " - BA\", \"ferros\": [";
            for (int k = 0; k < 5; ++k) reg += (k ? "," : "") + std::string("\"") + ferro(c * 5 + k) + "\"";
            reg += "]}";
        }
        // The temporary stream closes at the end of the statement, so the register is on disk
        // before the folder is handed out.
        std::ofstream(d / "ferros_cidade.json") << reg << "]";
        std::ofstream(d / "ferros_fechados_principal.json") << R"(["100", "205", "310"])";
        return d;
    }();
    return dir;
}

// Lot 85, for example, is city 5 in its second round: brand 126, pen 6, at 05:45, one male, no
// female, G.T.A. 640010 and mark MATRIZ.
TextTable dia() {
    TextTable t({"HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "DATA", "G.T.A.", "MARCA"});
    for (int i = 0; i < LOTES; ++i) {
        const int c = i % CIDADES;
        t.add_row({"0" + std::to_string(5 + i % 5) + ":" + std::to_string(10 + i % 50), std::to_string(1 + i % 40),
                   ferro(c * 5 + (i / CIDADES) % 5), "Bovino", std::to_string(i % 12), std::to_string(i % 5), "",
                   "04/03/2025", i % 9 == 0 ? "" : std::to_string(640000 + i / 8), i % 17 == 0 ? "MATRIZ" : ""});
    }
    return t;
}

// The records per city as the generator hands them to the callback.
descida::CidadesDados dados(std::vector<std::string>& ordem) {
    descida::CidadesDados d;
    for (int i = 0; i < LOTES; ++i) {
        const int c = i % CIDADES;
        auto [it, nova] = d.try_emplace(cidade(c));
        // The names are kept in order of first appearance, once each; the caller passes an empty
        // vector.
        if (nova) ordem.push_back(cidade(c));
        const long m = i % 12, f = i % 5;
        it->second.push_back({std::to_string(1 + i % 40), ferro(c * 5 + (i / CIDADES) % 5), m, f, m + f,
                              i % 9 == 0 ? "" : "G", "07:" + std::to_string(10 + i % 50)});
    }
    return d;
}

void BM_DescidaBlocosELayout(benchmark::State& state) {
    // Called for its effect alone: the register must exist before the map is loaded below.
    root();
    std::vector<std::string> ordem;
    const descida::CidadesDados d = dados(ordem);
    const auto mapa = descida_generator::carregar_ferros_cidade();
    for (auto _ : state) {
        auto blocos = descida_generator::create_descida_blocks(d, ordem, "Bovino", mapa.cidade_display_map);
        auto layout = descida_generator::calculate_descida_layout(blocos, {descida::A4_W, descida::A4_H},
                                                                  "DESCER OS CARROS FECHADOS PRIMEIRO", "#ff0000");
        benchmark::DoNotOptimize(layout);
    }
}

void BM_DescidaPdf(benchmark::State& state) {
    const fs::path out = root() / "out";
    const TextTable t = dia();
    for (auto _ : state) {
        DocumentResult r = descida_generator::gerar_relatorio_descida("Bovino", "CHUVA", std::nullopt, {}, t, out);
        // SkipWithError ends the loop after this pass but does not leave the body, so the line
        // below still runs.
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_CurraisPdf(benchmark::State& state) {
    const fs::path out = root() / "out";
    const TextTable t = dia();
    for (auto _ : state) {
        DocumentResult r = descida_generator::gerar_relatorio_currais("Bovino", t, out);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(BM_DescidaBlocosELayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescidaPdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurraisPdf)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
