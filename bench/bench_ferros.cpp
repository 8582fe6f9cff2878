// The brand register windows over a large register: 5,000 brands in 400
// cities, in the real main window on the offscreen platform.
//
//  - a reload of the register tree (the file unchanged: filtered in memory),
//    with the events that follow it (layout and painting of the visible rows);
//  - a keystroke in the brand filter (a prefix that keeps most brands);
//  - a reload after the file changed (parsed again);
//  - "Selecionar Ferros" listing every one of the 5,000 brands again.
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "core/text/files.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/ferros_management.hpp"

namespace fs = std::filesystem;

namespace {

ui::MainWindow* g_window = nullptr;
QTreeWidget* g_tree = nullptr;

constexpr int kCidades = 400;
constexpr int kFerros = 5000;

Json registro() {
    Json dados = Json::array();
    for (int c = 0; c < kCidades; ++c) {
        Json ferros = Json::array();
        for (int f = c; f < kFerros; f += kCidades)
            ferros.push_back(f % 7 == 0 ? "A" + std::to_string(f) : std::to_string(f));
        dados.push_back({{"cidade", "CIDADE " + std::to_string(1000 + c)}, {"ferros", std::move(ferros)}});
    }
    return dados;
}

void BM_TreeReload(benchmark::State& state) {
    for (auto _ : state) {
        ui::carregar_dados_tree_ferros(*g_window, g_tree);
        QApplication::processEvents();
    }
    int n = 0;
    for (int i = 0; i < g_tree->topLevelItemCount(); ++i) n += g_tree->topLevelItem(i)->childCount();
    state.counters["ferros"] = n;
    state.counters["cidades"] = g_tree->topLevelItemCount();
}
BENCHMARK(BM_TreeReload)->Unit(benchmark::kMillisecond);

void BM_TreeKeystroke(benchmark::State& state) {
    for (auto _ : state) {
        ui::carregar_dados_tree_ferros(*g_window, g_tree, "", "1");
        QApplication::processEvents();
    }
}
BENCHMARK(BM_TreeKeystroke)->Unit(benchmark::kMillisecond);

void BM_TreeReloadFileChanged(benchmark::State& state) {
    const auto path = ui::get_json_path(*g_window);
    const std::string texto = ferros_cidade::texto_registro(registro());
    for (auto _ : state) {
        state.PauseTiming();
        files::write_atomic(path, texto);
        state.ResumeTiming();
        ui::carregar_dados_tree_ferros(*g_window, g_tree);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_TreeReloadFileChanged)->Unit(benchmark::kMillisecond);

void BM_SelecionarFerrosListing(benchmark::State& state) {
    auto* janela = ui::abrir_selecionar_ferros(*g_window, g_tree, g_tree->window());
    auto* busca = janela->findChild<QLineEdit*>("entrada_busca");
    auto* tabela = janela->findChild<QTreeWidget*>("tabela_ferros");
    bool espaco = false;
    for (auto _ : state) {
        espaco = !espaco;
        busca->setText(espaco ? " " : "");  // trimmed away: every brand is listed again
        QApplication::processEvents();
    }
    state.counters["linhas"] = tabela->topLevelItemCount();
    janela->close();
    QApplication::processEvents();
}
BENCHMARK(BM_SelecionarFerrosListing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = bench_support::make_bench_env();
    if (dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        ferros_cidade::substituir(ui::get_json_path(*g_window), registro());
        ui::abrir_janela_ferros_cidades(*g_window);
        g_tree = ui::janela_ferros_cidades(*g_window)->findChild<QTreeWidget*>("arvore_ferros");
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_tree = nullptr;
        g_window = nullptr;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
