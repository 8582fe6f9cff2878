// Corral sheets: 200 sheets without photos, and 20 sheets with three photos
// each taken from 4000 x 3000 JPEGs, first with the photo cache cold (every
// photo converted) and then warm (each photo converted once per process).
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/pdf/photo_cache.hpp"
#include "documents/sheets/ficha_curral_pdf.hpp"

namespace fs = std::filesystem;

namespace {

// Times the making of corral-sheet PDFs and the photo conversion behind them. main calls this
// function before anything else, because the first call makes the temporary tree and points HOME
// and the data folders at it; later calls return the same path. The benchmarks with photos draw on
// photo_set(), built once on first use and outside the timed loops. run_document() then writes one
// PDF, notes its size and deletes it, while touch_all() decides whether the cache has to convert
// again.
const fs::path& root() {
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "tavernil-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        fs::path d(templ);
        for (const char* sub : {"home", "app", "local", "out", "fotos"}) fs::create_directories(d / sub);
        ::setenv("HOME", (d / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (d / "local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (d / "local").c_str(), 1);
        ::setenv("LOCALAPPDATA", (d / "local").c_str(), 1);
        ::setenv("TAVERNIL_APP_DIR", (d / "app").c_str(), 1);
        ::setenv("SERVER_MODE", "", 1);
        return d;
    }();
    return dir;
}

// FERRO is also the key under which photo_set() files a sheet's photos, so the text passed here
// must match that key exactly. gta is an offset: 7 gives G.T.A. 100007.
Record sheet(int corral, int gta, const std::string& ferro) {
    return {{"CURRAL", "C" + std::to_string(corral)},
            {"G.T.A.", std::to_string(100000 + gta)},
            {"FERRO", ferro},
            {"ESPÉCIE", "Bovino"},
            {"MACHOS", "12"},
            {"FÊMEAS", "8"},
            {"TOTAL", "20"},
            {"MUNICÍPIO (ORIGEM)", "Conceição do Jacuípe - BA"},
            {"NOME DA FAZENDA", "Fazenda São João"},
            {"PROP. (ORIGEM)", "José Araújo"},
            {"DATA", "05/03/2025"},
            {"HORA", "14:30:00"},
            {"RESP. RECEBIMENTO", "Antônio"}};
}

// A photo-like 4000 x 3000 JPEG: smooth colour gradients with grain.
fs::path make_photo(int i) {
    const fs::path p = root() / "fotos" / ("foto_" + std::to_string(i) + ".jpg");
    if (fs::exists(p)) return p;
    using vips::VImage;
    VImage xy = VImage::xyz(4000, 3000);
    VImage x = xy.extract_band(0), y = xy.extract_band(1);
    // Red climbs by up to 200 from left to right and shifts by 3 per photo, so the files differ;
    // photo 59 starts at 177 and wraps to 0 at 256. Green runs from 40 to about 220 and blue from
    // 60 to about 180.
    VImage r = (x * (200.0 / 4000) + i * 3) % 256, g = (y * (180.0 / 3000) + 40), b = ((x + y) * (120.0 / 7000) + 60);
    VImage noise = VImage::gaussnoise(4000, 3000, VImage::option()->set("sigma", 12.0));
    // The same noise band is added to all three colours, which gives grey grain. The sums are
    // floating point, and the cast clips them to 0-255 before the JPEG is saved.
    VImage img = (r.bandjoin({g, b}) + noise.bandjoin({noise, noise}))
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    img.jpegsave(p.c_str(), VImage::option()->set("Q", 88));
    return p;
}

// rows and imagens are joined by brand: imagens maps a FERRO to its list of photo paths. files
// holds the same paths in one flat list for touch_all().
struct PhotoSet {
    Records rows;
    Json imagens;
    std::vector<fs::path> files;
};

const PhotoSet& photo_set() {
    static const PhotoSet set = [] {
        // libvips has to be started before make_photo() builds its first image.
        VIPS_INIT("bench_fichas");
        PhotoSet s;
        s.imagens = Json::object();
        for (int i = 0; i < 20; ++i) {
            const std::string ferro = std::to_string(500 + i);
            // Five sheets share a corral, and the brands 500 to 519 are distinct, so no photo list
            // overwrites another. For i = 7 the sheet has corral C2 and brand 507, with photos 21,
            // 22 and 23.
            s.rows.push_back(sheet(1 + i / 5, i, ferro));
            Json list = Json::array();
            for (int k = 0; k < 3; ++k) {
                s.files.push_back(make_photo(i * 3 + k));
                list.push_back(s.files.back().string());
            }
            s.imagens[ferro] = list;
        }
        return s;
    }();
    return set;
}

// Makes every photo look replaced, so that the cache converts it again.
void touch_all(const std::vector<fs::path>& files) {
    static int tick = 0;
    // The growing offset keeps the stamps apart even when two calls read the same clock value: the
    // first call adds 1 s, the second 2 s.
    ++tick;
    for (const auto& f : files) fs::last_write_time(f, fs::file_time_type::clock::now() + std::chrono::seconds(tick));
}

// The size check and the delete fall inside the caller's timed region. A failed run reports its
// error and returns before the path is used.
void run_document(benchmark::State& state, const Records& rows, const Json& imagens) {
    auto r = ficha_curral_pdf::gerar_fichas_tavernil_gta(rows, root() / "out", "", Json(), imagens);
    if (!r.ok()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.counters["bytes_pdf"] = static_cast<double>(fs::file_size(r.path()));
    fs::remove(r.path());
}

void BM_Fichas200SemFotos(benchmark::State& state) {
    Records rows;
    // Gives 25 corrals of eight sheets; the brands repeat every 13 rows, from 100 to 112.
    for (int i = 0; i < 200; ++i) rows.push_back(sheet(1 + i / 8, i, std::to_string(100 + i % 13)));
    for (auto _ : state) run_document(state, rows, Json());
    state.counters["fichas"] = 200;
}

void BM_Fichas20Com3Fotos_CacheFrio(benchmark::State& state) {
    const PhotoSet& s = photo_set();
    for (auto _ : state) {
        state.PauseTiming();
        touch_all(s.files);
        // Read after the stamps change, so the difference covers just this run. The counter is
        // overwritten on each pass, so the report carries the last pass's conversions, not a sum.
        const auto before = photo_cache::conversion_count();
        state.ResumeTiming();
        run_document(state, s.rows, s.imagens);
        state.counters["conversoes"] = static_cast<double>(photo_cache::conversion_count() - before);
    }
}

void BM_Fichas20Com3Fotos_CacheQuente(benchmark::State& state) {
    const PhotoSet& s = photo_set();
    run_document(state, s.rows, s.imagens);  // fills the cache
    const auto before = photo_cache::conversion_count();
    for (auto _ : state) run_document(state, s.rows, s.imagens);
    // kAvgIterations divides the total by the number of passes. Counting starts after the warm-up
    // run, so 0 means that no photo was converted during the timed passes.
    state.counters["conversoes"] =
        benchmark::Counter(static_cast<double>(photo_cache::conversion_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_NormalizarFoto4000x3000(benchmark::State& state) {
    const PhotoSet& s = photo_set();
    const std::vector<fs::path> one{s.files.front()};
    for (auto _ : state) {
        state.PauseTiming();
        // Restamping the photo off the clock keeps the cache from answering with the earlier
        // conversion.
        touch_all(one);
        state.ResumeTiming();
        benchmark::DoNotOptimize(photo_cache::_normalize_foto_para_draw(one.front()));
    }
}

}  // namespace

// UseRealTime measures by wall time, so work done on other threads counts too.
BENCHMARK(BM_Fichas200SemFotos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormalizarFoto4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Fichas20Com3Fotos_CacheFrio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Fichas20Com3Fotos_CacheQuente)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error code keeps a failed clean-up from throwing after the results are printed.
    fs::remove_all(root(), ec);
    return 0;
}
