// The traceability report: a day of 2,000 lots (about 90 sheets over the two
// files of the day) and a run of 10 sheets, drawn and written to disk.
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"
#include "core/text/text_table.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path dir = bench_support::make_bench_env();
    return dir;
}

// Lots of a day: GTA blocks of eight, every ninth lot without a GTA, every
// seventh with an owner long enough to wrap.
TextTable dia(int lotes) {
    TextTable t({"HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)",
                 "NOME DA FAZENDA", "PROP. (DESTINO)", "PROP. (ORIGEM)", "DATA", "G.T.A."});
    for (int i = 0; i < lotes; ++i) {
        const bool sem = i % 9 == 0;
        const std::string origem = i % 7 == 0 ? "MARIA APARECIDA DOS SANTOS OLIVEIRA DE JESUS" : "JOSÉ ARAÚJO";
        t.add_row({"08:" + std::to_string(10 + i % 50), std::to_string(1 + i % 40), std::to_string(700 + i % 90),
                   "Bovino", std::to_string(i % 12), std::to_string(i % 5), "", i % 8 == 0 ? "SERRINHA" : "",
                   "FAZENDA SÃO JOÃO", "FRIGORÍFICO", origem, "05/03/2025", sem ? "" : std::to_string(640000 + i / 8)});
    }
    return t;
}

void run(benchmark::State& state, int lotes) {
    const fs::path out = root() / "out";
    const TextTable t = dia(lotes);
    for (auto _ : state) {
        DocumentResult r = rastreabilidade_pdf::_gerar_de_tabela(t, "Bovino", "", out);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
}

// 220 lots: 10 full sheets.
void BM_Rastreabilidade10Folhas(benchmark::State& state) { run(state, 220); }
void BM_RastreabilidadeDia2000(benchmark::State& state) { run(state, 2000); }

}  // namespace

BENCHMARK(BM_Rastreabilidade10Folhas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RastreabilidadeDia2000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
