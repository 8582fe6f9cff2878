// The city reorder dialog's preview and the city numbering window, offscreen:
// - a redraw of the preview for 40 cities (six A4 pages): the layout of the
//   PDF, the painted items and the paint of the canvas into an image;
// - the numbering window up to its first ten rows.
//
// Runs inside a temporary HOME and program folder, never the user's.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>

#include <memory>

#include "bench_support.hpp"
#include "ui/documents/city_reorder_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
ui::MainWindow* g_window = nullptr;
// Rows per city that fill six A4 pages with forty city boxes.
constexpr int kLinhasPorCidade = 12;

descida::CidadesDados quarenta_cidades(std::vector<std::string>& nomes) {
    descida::CidadesDados dados;
    for (int c = 0; c < 40; ++c) {
        const std::string nome = "CIDADE " + std::to_string(c + 1);
        nomes.push_back(nome);
        auto& itens = dados[nome];
        for (int r = 0; r < kLinhasPorCidade; ++r) {
            descida::ItemRegistro i;
            i.curral = std::to_string(r + 1);
            i.ferro = std::to_string(100 * c + r);
            i.machos = 3 + r;
            i.femeas = r % 3;
            i.total = i.machos + i.femeas;
            i.gta = r % 4 == 0 ? "" : "12345";
            i.hora = "08:0" + std::to_string(r);
            itens.push_back(i);
        }
    }
    return dados;
}

std::size_t paginas(const ui::CityReorderDialog& d) {
    std::size_t n = 0;
    for (const auto& i : d.preview_items)
        if (i.kind == ui::PreviewItem::Kind::Rect && i.preenchido && i.fundo == 0xFFFFFF) ++n;
    return n;
}

void redesenhar(benchmark::State& state, bool com_ferros_movidos) {
    std::vector<std::string> nomes;
    auto dados = quarenta_cidades(nomes);
    ui::CityReorderDialog d(g_window->janela_principal, nomes, dados, "BOVINO", "CARREGAR ANTES DAS 6H", std::nullopt,
                            "4",
                            ui::CityReorderInputs{Json::object(), std::vector<descida::CarroFechado>{},
                                                  std::map<std::string, std::string>{}});
    // The whole canvas, all six pages, is painted each time (not only what a
    // viewport would show).
    QImage imagem(static_cast<int>(d.preview_width) + 40, static_cast<int>(d.preview_height) + 20,
                  QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        if (com_ferros_movidos) {
            // A brand window's confirmation: one city's box is built again.
            d.custom_ferro_orders["CIDADE 7"] = {"606", "600"};
            d.marcar_bloco_alterado("CIDADE 7");
        }
        d.update_preview();
        QPainter p(&imagem);
        d.canvas()->render(&p);
    }
    state.counters["pages"] = static_cast<double>(paginas(d));
    state.counters["items"] = static_cast<double>(d.preview_items.size());
    if (paginas(d) != 6) state.SkipWithError(("páginas: " + std::to_string(paginas(d))).c_str());
}

void BM_PreviewRedraw40Cities(benchmark::State& state) { redesenhar(state, false); }
BENCHMARK(BM_PreviewRedraw40Cities)->Unit(benchmark::kMillisecond);

void BM_PreviewRedrawAfterBrandOrder(benchmark::State& state) { redesenhar(state, true); }
BENCHMARK(BM_PreviewRedrawAfterBrandOrder)->Unit(benchmark::kMillisecond);

void BM_NumbersWindowFirstTenRows(benchmark::State& state) {
    ui::MainWindow& w = *g_window;
    ui::_get_municipios_numerados_canon(w);  // the table of the process, built once before
    std::size_t linhas = 0;
    for (auto _ : state) {
        QDialog* j = ui::abrir_janela_numeros_cidades(w);
        if (!j) {
            state.SkipWithError("a janela não abriu");
            break;
        }
        linhas = static_cast<std::size_t>(j->findChildren<QLineEdit*>("numero_cidade").size());
        state.PauseTiming();
        delete j;
        QApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(linhas);
    if (linhas != 10) state.SkipWithError("a primeira leva não tem dez linhas");
}
BENCHMARK(BM_NumbersWindowFirstTenRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
    fs::remove_all(g_dir, ec);
    return 0;
}
