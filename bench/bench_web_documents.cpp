// The office web app's descida work on a large day: the city preview over
// 20,000 records (the app asks for it each time the page opens), and a whole
// "all" run over 2,000 records (traceability, descida, corrals and their merge).
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/text/text_table.hpp"
#include "server/services/reports/fluxo_ordem.hpp"
#include "server/services/reports/web_documents.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int CIDADES = 80;

std::string ferro(int i) { return std::to_string(100 + i % 400); }  // five brands per city

void write_day(int lots) {
    static const fs::path root = [] {
        const fs::path d = bench_support::make_bench_env();
        std::string reg = "[";
        for (int c = 0; c < CIDADES; ++c) {
            reg += (c ? "," : "") + std::string("{\"cidade\": \"CIDADE ") + std::to_string(c) + "\", \"ferros\": [";
            for (int k = 0; k < 5; ++k) reg += (k ? "," : "") + std::string("\"") + ferro(c * 5 + k) + "\"";
            reg += "]}";
        }
        std::ofstream(d / "ferros_cidade.json") << reg << "]";
        std::ofstream(d / "city_order_config.json") << R"({"1": ["CIDADE 7", "CIDADE 3"]})";
        server::reports::web_documents::set_sender_for_tests([](auto&&...) {});
        return d;
    }();
    (void)root;
    TextTable t({"HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "DATA", "G.T.A.", "MARCA"});
    for (int i = 0; i < lots; ++i)
        t.add_row({"08:00", std::to_string(1 + i % 40), i % 50 == 0 ? "9999" : ferro(i % 400), "Bovino",
                   std::to_string(i % 12), std::to_string(i % 5), "", "04/03/2025",
                   i % 9 == 0 ? "" : std::to_string(640000 + i / 8), ""});
    database::safe_to_csv(t, *config::get_csv_path("Bovino"));
}

void BM_DescidaPreview20000(benchmark::State& state) {
    write_day(20000);
    for (auto _ : state) {
        const Json r = server::reports::fluxo_ordem::descida_preview("Bovino", std::nullopt);
        if (r["cities"].size() != CIDADES + 1) state.SkipWithError(("cities: " + r.dump().substr(0, 200)).c_str());
    }
}
BENCHMARK(BM_DescidaPreview20000)->Unit(benchmark::kMillisecond);

void BM_GenerateAll2000(benchmark::State& state) {
    write_day(2000);
    const fs::path reports = *config::get_company_reports_dir();
    const Json body = {{"date", "04/03/2025"}};
    for (auto _ : state) {
        const auto a = server::reports::web_documents::generate("all", body, std::nullopt, reports);
        if (a.body.value("success", false) != true) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_GenerateAll2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
