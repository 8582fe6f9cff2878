// How long the pairing window takes from the call to a window on screen (the
// machine id read, every widget built, shown and laid out); no network is
// touched until "Conectar".

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>

#include <cstdlib>
#include <filesystem>

#include "bench_support.hpp"
#include "ui/cloud_link/pairing_window.hpp"

namespace {

void BM_PairingWindowOpens(benchmark::State& state) {
    for (auto _ : state) {
        ui::PairingWindow window(nullptr, std::string("http://127.0.0.1:9"), true);
        window.window()->show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(window.window()->isVisible());
    }
}
BENCHMARK(BM_PairingWindowOpens)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = bench_support::make_bench_env();
    if (dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
