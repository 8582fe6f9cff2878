// Background-image fichas: a run of 50 GTAs (one file, 50 pages over the
// shipped form picture), drawn and written to disk. The picture is prepared
// once per process, so each run embeds one JPEG referenced by every page.
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"
#include "core/text/text_table.hpp"
#include "documents/sheets/fichas_gta.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path dir = bench_support::make_bench_env();
    return dir;
}

TextTable gtas(int n) {
    TextTable t({"HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)",
                 "NOME DA FAZENDA", "PROP. (ORIGEM)", "DATA", "OBSERVAÇÕES", "G.T.A."});
    for (int i = 0; i < n; ++i)
        for (int lote = 0; lote < 2; ++lote)
            t.add_row({"08:" + std::to_string(10 + i % 50), std::to_string(1 + i % 40), std::to_string(700 + i + lote),
                       "Bovino", std::to_string(i % 12), std::to_string(i % 5), "", "SERRINHA", "FAZENDA SÃO JOÃO",
                       "JOSÉ ARAÚJO", "05/03/2025", i % 5 == 0 ? "ANIMAIS CHEGARAM MOLHADOS, UM MANCANDO" : "",
                       std::to_string(640000 + i)});
    return t;
}

void BM_Fichas50(benchmark::State& state) {
    const fs::path out = root() / "out";
    const TextTable t = gtas(50);
    if (!fs::is_regular_file(config::globals().BACKGROUND_IMAGE_PATH)) {
        state.SkipWithError("Ficha_Template.png not found");
        return;
    }
    for (auto _ : state) {
        const DocumentResult r = fichas_gta::gerar_fichas_de_tabela(t, "", out);
        if (!r.ok()) state.SkipWithError(r.error.c_str());
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(out, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Fichas50)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
