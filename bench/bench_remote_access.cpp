// How long the "Conexão Tunnel" dialog takes from the menu's call to a window
// on screen (the saved choice read and normalised, every widget built, the
// connected state of a known address shown, laid out). A known address means
// no connection starts; every address here is loopback, so nothing leaves the
// machine.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/remote_access_dialog.hpp"
#include "ui/main_window.hpp"

namespace {

ui::MainWindow* g_window = nullptr;

void BM_RemoteAccessDialogOpens(benchmark::State& state) {
    ui::MainWindow& w = *g_window;
    w.public_url_cache = "http://127.0.0.1:9";
    for (auto _ : state) {
        ui::exibir_conexao_remota(w);
        QDialog* dlg = w.feature_state<ui::RemoteAccessState>().dialog;
        QApplication::processEvents();
        benchmark::DoNotOptimize(dlg && dlg->isVisible());
        state.PauseTiming();
        if (dlg) dlg->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoteAccessDialogOpens)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = bench_support::make_bench_env();
    if (dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The window's own calls and the heartbeat go to nothing on loopback.
    ::setenv("SERVER_URL", "http://127.0.0.1:9", 1);
    config::reload();
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_window = nullptr;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
