// GERAR DOCUMENTOS over a busy day: 2,000 records (1,500 cattle lots in 40
// corrals from 30 cities, 500 pig lots, two in three with a GTA) through the
// five shipped models, on the real window on the offscreen platform; and the
// same mix ten times over (20,000 records), which shows any step that grows
// faster than the day.
//
//   BM_GerarDocumentos/2000    one whole run, from the click to "Concluído":
//   BM_GerarDocumentos/20000   wall time per iteration; counters:
//                                max_ui_wait_ms  the longest gap between two turns
//                                                of the UI event loop during the run
//                                files           documents written
//
// The target: a run under 1.5 s for 2,000 records and under 10 s for 20,000,
// and no UI wait over 50 ms.
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "models/model_store.hpp"
#include "models/modelos_embutidos.hpp"
#include "store/database.hpp"
#include "ui/documents/rh_documentos.hpp"
#include "ui/main_window.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
int g_written = 0;  // records in the species files now
ui::MainWindow* g_window = nullptr;

void write_species(const char* especie, int first, int count) {
    TextTable t(database::COLUNAS_CSV());
    for (int i = first; i < first + count; ++i) {
        const std::string n = std::to_string(i);
        const int m = 1 + i % 12, f = i % 7;
        t.add_named_row(Record{{"HORA", "0" + std::to_string(6 + i % 4) + ":" + std::to_string(10 + i % 50)},
                               {"CURRAL", std::to_string(1 + i % 40)},
                               {"FERRO", "F" + std::to_string(100 + i % 700)},
                               {"ESPÉCIE", especie},
                               {"MACHOS", std::to_string(m)},
                               {"FÊMEAS", std::to_string(f)},
                               {"TOTAL", std::to_string(m + f)},
                               {"MUNICÍPIO (ORIGEM)", "CIDADE " + std::to_string(i % 30)},
                               {"NOME DA FAZENDA", "FAZENDA " + n},
                               {"PROP. (DESTINO)", "FRIGORÍFICO CENTRAL"},
                               {"PROP. (ORIGEM)", "PRODUTOR " + std::to_string(i % 200)},
                               {"DATA", "05/03/2026"},
                               {"G.T.A.", i % 3 ? "BA-" + std::to_string(500000 + i / 2) : ""},
                               {"TIMESTAMP_MODIFICACAO", "2026-03-05 07:00:00"}});
    }
    const OpResult r = database::safe_to_csv(t, *config::get_csv_path(especie));
    if (!r.ok) std::abort();
}

// The shipped Descida asks the clerk for the city order; a benchmark has no
// clerk, so its very files run from a folder of another name (no callback).
void descida_sem_dialogo() {
    const fs::path raiz = model_store::local_models_dir();
    const fs::path de = raiz / "Descida", para = raiz / "DescidaSemOrdem";
    fs::rename(de, para);
    fs::remove(para / ".downloaded");
    std::string meta = *json_utils::read_text(para / "modelo.json");
    const std::string chave = R"("folder": "Descida")";
    meta.replace(meta.find(chave), chave.size(), R"("folder": "DescidaSemOrdem")");
    json_utils::atomic_write_text(para / "modelo.json", meta);
    model_store::FileDigests d;
    for (const char* n : {"modelo.json", "modelo.py"}) d[n] = model_store::sha256_hex(*json_utils::read_text(para / n));
    if (!model_store::write_download_record(para, d).ok) std::abort();
}

QDialog* progresso() { return g_window->janela_principal->findChild<QDialog*>("janela_progresso_modelo"); }

// The day's files with `records` lots, three in four of them cattle.
void write_day(int records) {
    write_species("Bovino", 0, records * 3 / 4);
    write_species("Suíno", records * 3 / 4, records / 4);
    g_written = records;
}

void BM_GerarDocumentos(benchmark::State& state) {
    if (const int records = static_cast<int>(state.range(0)); records != g_written) {
        write_day(records);
        // The window sees the new files and reloads them before the clock starts.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    double max_wait = 0;
    std::size_t files = 0;
    int ok = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(config::globals().RELATORIOS_SALVOS_DIR / "2026-03-05");
        if (QDialog* old = progresso()) {
            old->close();
            QApplication::processEvents();
        }
        state.ResumeTiming();

        ui::gerar_documentos_handler(*g_window);
        QDialog* p = progresso();
        QLabel* status = p ? p->findChild<QLabel*>("status") : nullptr;
        QElapsedTimer turn;
        turn.start();
        while (status && !status->text().startsWith("Concluído") && status->text() != "Erro Fatal!") {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            max_wait = std::max(max_wait, static_cast<double>(turn.nsecsElapsed()) / 1e6);
            turn.restart();
        }
        state.PauseTiming();
        files = 0;
        for (const auto& e : fs::directory_iterator(config::globals().RELATORIOS_SALVOS_DIR / "2026-03-05"))
            files += e.path().extension() == ".pdf";
        ok += status && status->text() == "Concluído com Sucesso!";
        state.ResumeTiming();
    }
    state.counters["max_ui_wait_ms"] = max_wait;
    state.counters["files"] = static_cast<double>(files);
    state.counters["runs_ok"] = ok;
}
BENCHMARK(BM_GerarDocumentos)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GerarDocumentos)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    write_day(2000);
    if (!model_store::instalar_modelos_embutidos().erros.empty()) return 1;
    descida_sem_dialogo();
    {
        QApplication app(argc, argv);
        auto window = std::make_unique<ui::MainWindow>();
        g_window = window.get();
        QElapsedTimer warm;
        warm.start();
        while (warm.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 10);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_window = nullptr;
    }
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
