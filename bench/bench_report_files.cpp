// Report folders: a listing of 2,000 files, a merge of 50 two-page PDFs and a
// ZIP of 200 PDFs (about 500 KB each, with the memory it takes: "rss_growth_mb"),
// all in a temporary folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <random>

#include "documents/pdf/pdf_canvas.hpp"
#include "documents/pdf/pdf_merge.hpp"
#include "server/services/reports/merge_zip.hpp"
#include "server/services/reports/report_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = server::reports::report_files;
namespace mz = server::reports::merge_zip;

fs::path scratch(const std::string& name) {
    const fs::path p = fs::temp_directory_path() / ("bench_reports_" + std::to_string(::getpid())) / name;
    fs::create_directories(p);
    return p;
}

double resident_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_resident_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void two_page_pdf(const fs::path& p) {
    pdf_canvas::Canvas c;
    for (int i = 0; i < 2; ++i) {
        c.begin_page();
        c.text(20, 20, "pagina " + std::to_string(i + 1), pdf_canvas::Font::Helvetica, 12);
    }
    c.save(p);
}

void BM_Listing2000(benchmark::State& state) {
    const fs::path base = scratch("listagem");
    fs::create_directories(base / "2025-03-07");
    for (int i = 0; i < 2000; ++i) std::ofstream(base / "2025-03-07" / ("doc_" + std::to_string(i) + ".pdf")) << "x";
    for (auto _ : state) benchmark::DoNotOptimize(rf::list_files(base, std::string("2025-03-07"), true));
}
BENCHMARK(BM_Listing2000)->Unit(benchmark::kMillisecond);

void BM_Merge50TwoPage(benchmark::State& state) {
    const fs::path dir = scratch("mescla");
    std::vector<fs::path> inputs;
    for (int i = 0; i < 50; ++i) {
        inputs.push_back(dir / ("p" + std::to_string(i) + ".pdf"));
        two_page_pdf(inputs.back());
    }
    for (auto _ : state) {
        const auto r = pdf_merge::merge_pdfs(inputs, dir.parent_path() / "saida.pdf");
        if (r.pages != 100) state.SkipWithError("pages lost");
    }
}
BENCHMARK(BM_Merge50TwoPage)->Unit(benchmark::kMillisecond);

void BM_Zip200Pdfs(benchmark::State& state) {
    const fs::path base = scratch("zip");
    fs::create_directories(base / "dia");
    std::mt19937 rng(7);
    std::string blob(500 * 1024, '\0');
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        for (auto& ch : blob) ch = static_cast<char>(rng());  // PDFs compress poorly: random bytes stand in
        names.push_back("DESCIDA_" + std::to_string(i) + ".pdf");
        std::ofstream(base / "dia" / names.back(), std::ios::binary) << "%PDF-1.4\n" << blob;
    }
    // The peak resident size above what the process holds now: an upper bound
    // of the ZIP's own memory (the files it reads sit in the page cache, outside it).
    const double before = resident_mb();
    for (auto _ : state) {
        const auto out = mz::zip_selection(base, base / "dia", "2025-03-07", names);
        if (out.status != 200) state.SkipWithError(out.error.c_str());
    }
    state.counters["rss_growth_mb"] = peak_resident_mb() - before;
}
BENCHMARK(BM_Zip200Pdfs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(scratch("").parent_path(), ec);
    return 0;
}
