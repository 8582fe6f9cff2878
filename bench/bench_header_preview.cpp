// The header editor's sample page: one A4 landscape header page with the
// shipped logo, written to disk, as each pause in typing makes it.
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "documents/header_pdf_editor.hpp"

namespace fs = std::filesystem;

namespace {

void BM_HeaderPage(benchmark::State& state) {
    static const fs::path root = bench_support::make_bench_env();
    const Json h = {{"estabelecimento", "FRIGORÍFICO SÃO JOÃO"}, {"sie", "1234"},
                    {"endereco", "RODOVIA BA 120, KM 3"},        {"municipio", "SERRINHA"},
                    {"titulo_descida", "DESCIDA DE BOVINOS"},    {"logo_width_cm", 4.2}};
    const fs::path out = root / "preview_header.pdf";
    for (auto _ : state) benchmark::DoNotOptimize(header_pdf_editor::_gerar_pdf_preview(h, out));
}
BENCHMARK(BM_HeaderPage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
