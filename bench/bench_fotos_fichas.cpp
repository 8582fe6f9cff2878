// The corral-sheet tab's figures: the brand index of 20,000 records, the photo
// picker's first paint and its 30 thumbnails, and a GTA prefill from the
// hand-off file to the entry form.

// libvips (glib) before Qt: Qt's "signals" keyword would break glib's headers.
#include <vips/vips8>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_support.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "ui/documents/rh_fichas_curral.hpp"
#include "ui/documents/rh_fotos_fichas.hpp"
#include "ui/form/gta_prefill.hpp"
#include "ui/main_window.hpp"

namespace fs = std::filesystem;

namespace {

// Measures the corral-sheet tab on a real main window fed with generated data. main prepares the
// temporary folder, the records and the photos first, then opens the window and lets it settle
// before the benchmarks run. The index benchmarks call the read and build functions directly,
// whereas the picker and prefill ones pump the Qt event loop themselves until the expected widgets
// show the result. They share the window and the photo list below.
fs::path g_dir;
// Not an owner: main's unique_ptr holds the window, and this pointer is valid only while main's
// inner block runs.
ui::MainWindow* g_window = nullptr;
std::vector<fs::path> g_fotos;

void build_records() {
    auto path = database::get_csv_path("Bovino");
    TextTable t(database::COLUNAS_CSV());
    for (int i = 0; i < 20000; ++i) {
        // There are 3,000 brands, 100 to 3099, with six or seven rows each. Because 3,000 is a
        // multiple of 40, a brand stays in one corral: rows 645, 3645 and so on up to 18645 are
        // brand 745 in corral 6.
        const std::string ferro = std::to_string(100 + i % 3000);
        t.add_named_row(TextTable::NamedCells{{"FERRO", ferro},
                                              {"CURRAL", std::to_string(1 + i % 40)},
                                              {"ESPÉCIE", "Bovino"},
                                              {"MACHOS", std::to_string(i % 7)},
                                              {"FÊMEAS", std::to_string(i % 5)},
                                              {"DATA", "05/01/2026"},
                                              {"HORA", "08:" + std::to_string(10 + i % 50)},
                                              {"TIMESTAMP_MODIFICACAO", "2026-01-05 08:00:00." + std::to_string(i)}});
    }
    database::safe_to_csv(t, *path);
}

void build_photos() {
    // 745 is the brand that the picker benchmarks pass along with these paths.
    const fs::path dir = g_dir / "OCORRENCIAS" / "745";
    fs::create_directories(dir);
    // The photos differ in their red level, 0 to 232 in steps of 8, over constant green and blue.
    for (int i = 0; i < 30; ++i) {
        // Phone-sized photos: 3000 x 2000.
        vips::VImage img = (vips::VImage::black(3000, 2000, vips::VImage::option()->set("bands", 3)) +
                            std::vector<double>{double(i * 8 % 255), 120, 40})
                               .cast(VIPS_FORMAT_UCHAR);
        // Counting from 100 keeps the names equally long, so sorting by name matches the order of
        // creation.
        const fs::path p = dir / ("foto_" + std::to_string(100 + i) + ".jpg");
        img.jpegsave(p.string().c_str());
        g_fotos.push_back(p);
    }
}

// Reading and building together; the two benchmarks below time the halves separately, so a
// slowdown can be placed.
void BM_BrandIndexReadAndBuild20000(benchmark::State& state) {
    std::size_t marcas = 0;
    for (auto _ : state) {
        auto p = std::make_shared<const ui::fichas::Planilha>(ui::fichas::ler_planilha());
        auto idx = ui::fichas::construir_indice(p, "Bovino");
        marcas = idx.combos.size();
        benchmark::DoNotOptimize(idx);
    }
    state.counters["brands"] = static_cast<double>(marcas);
}
BENCHMARK(BM_BrandIndexReadAndBuild20000)->Unit(benchmark::kMillisecond);

void BM_RecordRowsRead20000(benchmark::State& state) {
    for (auto _ : state) {
        auto p = ui::fichas::ler_planilha();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_RecordRowsRead20000)->Unit(benchmark::kMillisecond);

void BM_BrandIndexBuild20000(benchmark::State& state) {
    // Read once before the loop, so file access stays out of the figure.
    auto p = std::make_shared<const ui::fichas::Planilha>(ui::fichas::ler_planilha());
    for (auto _ : state) {
        auto idx = ui::fichas::construir_indice(p, "Bovino");
        benchmark::DoNotOptimize(idx);
    }
}
BENCHMARK(BM_BrandIndexBuild20000)->Unit(benchmark::kMillisecond);

// A label named miniatura counts once it holds a picture. The callers poll this to learn when
// loading is done.
int thumbnails(QDialog* d) {
    int n = 0;
    for (auto* l : d->findChildren<QLabel*>("miniatura"))
        if (!l->pixmap().isNull()) ++n;
    return n;
}

void BM_PickerFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        QDialog* d = ui::_abrir_seletor_fotos_ficha(*g_window, "745", "Ferro 745", g_fotos);
        // repaint() draws at once instead of queueing a paint event, so the frame is timed without
        // a turn of the event loop.
        d->repaint();  // the first frame, before any thumbnail
        // Off the clock, the thumbnails still finish before the dialog closes, so their loading
        // does not run into the next pass. The wait has no time limit: its 30 must match the
        // number of photos from build_photos().
        state.PauseTiming();
        while (thumbnails(d) < 30) QApplication::processEvents(QEventLoop::AllEvents, 5);
        d->close();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PickerFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);

// Timed from opening to the thirtieth picture. processEvents returns once nothing is pending, so
// the loop polls without sleeping; the 5 ms caps a turn while events keep coming.
void BM_PickerThirtyThumbnails(benchmark::State& state) {
    for (auto _ : state) {
        QDialog* d = ui::_abrir_seletor_fotos_ficha(*g_window, "745", "Ferro 745", g_fotos);
        while (thumbnails(d) < 30) QApplication::processEvents(QEventLoop::AllEvents, 5);
        state.PauseTiming();
        d->close();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PickerThirtyThumbnails)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrefillHandOffToForm(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        // A new number on each pass, BA1000 then BA1001, so the text left by the previous pass
        // cannot end the wait.
        const std::string gta = "BA" + std::to_string(1000 + n++);
        Json p = {{"gta", gta},
                  {"fazenda", "faz"},
                  {"importado_em", time_utils::format_local("%Y-%m-%dT%H:%M:%S")},
                  {"source_url", "http://x"}};
        // The temporary stream closes at the end of this statement, so the file is completely
        // written before the polling starts.
        std::ofstream(ui::gta_prefill_file()) << p.dump();
        QLineEdit* campo = g_window->campos_entrada_lote.get_as<QLineEdit>("gta");
        while (!campo || campo->text().toStdString() != gta) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            // Looked up again after each turn, as the field may be missing at first and a kept
            // pointer would not survive a rebuilt form.
            campo = g_window->campos_entrada_lote.get_as<QLineEdit>("gta");
        }
    }
}
BENCHMARK(BM_PrefillHandOffToForm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    // With an empty path, the photo folder would be created relative to the working directory.
    if (g_dir.empty()) return 1;
    // A platform chosen by the caller is kept. The variable has to be in place before QApplication
    // is built, which loads the platform plugin.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    VIPS_INIT("bench");
    ::setenv("SERVER_URL", "http://127.0.0.1:9", 1);  // loopback, refused at once
    database::reload_values();
    build_records();
    build_photos();
    {
        // Locals are destroyed in reverse order, so the window goes before the application, and
        // both are gone before the folder is deleted.
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        QElapsedTimer t;
        // Handling events for 1.5 s lets the window's start-up work run before any clock starts.
        t.start();
        while (t.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 10);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_window = nullptr;
    }
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
