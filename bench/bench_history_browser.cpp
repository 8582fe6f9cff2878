// The history browser ("Consulta de Histórico / Backups") over a year of history:
// 365 days of one species, one snapshot a day of 2,000 records, and one day whose
// snapshot holds 20,000 records.
//
//   BM_ParseSnapshot20000      what a page's worker parses once per table key:
//                              the 20,000-record snapshot's text into records
//   BM_ReadSnapshot20000       the same with the read from the file (the worker's
//                              whole first step)
//   BM_ParseSnapshotJsonTree   the same text into a general JSON tree, for scale
//   BM_SearchYearTenDates      a search over the year that matches every day: the
//                              walk stops at 10 dates (counter dates)
//   BM_SearchYearNoMatch       a search that matches no record: the whole year is
//                              read (the worst a search can cost)
//   BM_PageOf500Rows           a page of 500 rows entering the real window's table
//                              on the offscreen platform, from the answer to the
//                              final counter line (counter ticks: UI ticks used)
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"
#include "ui/documents/rh_historico.hpp"
#include "ui/documents/rh_historico_janela.hpp"
#include "ui/main_window.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kDays = 365;
constexpr int kRecordsPerDay = 2000;
constexpr int kBigSnapshot = 20000;
const std::string kBigDay = "2025-12-31";  // the 20,000-record day (older than the year walked)

fs::path g_dir;
ui::MainWindow* g_window = nullptr;
std::string g_big_json;

std::string day(int n) {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 1 + n, tm.tm_hour = 12, tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// A species file as the history writer stores it: the record columns, every value text.
std::string snapshot_json(const std::string& data, int records) {
    Json list = Json::array();
    for (int i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        list.push_back(Json{{"HORA", "08:" + std::to_string(10 + i % 50)},
                            {"CURRAL", "C" + std::to_string(i % 40)},
                            {"FERRO", std::to_string(100 + i % 900)},
                            {"ESPÉCIE", "Bovino"},
                            {"MACHOS", std::to_string(i % 20)},
                            {"FÊMEAS", std::to_string(i % 15)},
                            {"TOTAL", std::to_string(i % 35)},
                            {"MUNICÍPIO (ORIGEM)", "SÃO FÉLIX DO XINGU - PA"},
                            {"NOME DA FAZENDA", "FAZENDA BOA ESPERANÇA " + n},
                            {"PROP. (DESTINO)", "FRIGORÍFICO CENTRAL"},
                            {"PROP. (ORIGEM)", "JOÃO DA SILVA"},
                            {"DATA", data},
                            {"G.T.A.", "BA-" + std::to_string(500000 + i)},
                            {"OBSERVAÇÕES", ""},
                            {"CURRAL_MACHOS", "C1"},
                            {"CURRAL_FEMEAS", "C2"},
                            {"TIMESTAMP_GTA", data + " 08:00:00"},
                            {"MARCA", "VERDE"},
                            {"TIMESTAMP_MODIFICACAO", data + " 08:00:00"},
                            {"CIDADE_BKP", "SAO FELIX DO XINGU"}});
    }
    return json_utils::dumps(list);
}

fs::path history() { return g_dir / "banco_rastreabilidade.db"; }

void build_history() {
    auto db = sqlite_db::Database::open(history(), sqlite_db::OpenMode::ReadWriteCreate);
    gestor_banco::_ensure_historico_table(db);
    sqlite_db::Transaction tx(db);
    auto st = db.prepare(
        "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    auto add = [&](const std::string& d, const std::string& json) {
        st.reset();
        st.bind(1, d + " 08:00:00#snapshot-20260101180000000000").bind(2, d).bind(3, "Bovino");
        st.bind(4, json).bind(5, d + " 18:00:00");
        st.run();
    };
    for (int n = 0; n < kDays; ++n) add(day(n), snapshot_json(day(n), kRecordsPerDay));
    g_big_json = snapshot_json(kBigDay, kBigSnapshot);
    add(kBigDay, g_big_json);
    tx.commit();
}

void BM_ParseSnapshot20000(benchmark::State& state) {
    for (auto _ : state) {
        auto s = gestor_banco::SnapshotConsulta::ler(g_big_json);
        if (!s || s->size() != kBigSnapshot) state.SkipWithError("snapshot ilegível");
        benchmark::DoNotOptimize(s);
    }
    state.counters["MB"] = static_cast<double>(g_big_json.size()) / 1e6;
}
BENCHMARK(BM_ParseSnapshot20000)->Unit(benchmark::kMillisecond);

void BM_ReadSnapshot20000(benchmark::State& state) {
    for (auto _ : state) {
        auto r = gestor_banco::ler_snapshot_consulta(history(), "Bovino", kBigDay, "");
        if (!r.ok || r.snapshot->size() != kBigSnapshot) state.SkipWithError("snapshot não lido");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReadSnapshot20000)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshotJsonTree(benchmark::State& state) {
    for (auto _ : state) {
        auto j = json_utils::parse(g_big_json);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK(BM_ParseSnapshotJsonTree)->Unit(benchmark::kMillisecond);

void search_year(benchmark::State& state, const std::string& busca, std::size_t expected) {
    const auto b = gestor_banco::interpretar_busca(busca);
    std::size_t found = 0;
    for (auto _ : state) {
        auto r = gestor_banco::listar_datas_consulta(history(), "Bovino", b, "");
        if (!r.ok) state.SkipWithError(r.erro.c_str());
        found = r.datas.size();
    }
    if (found != expected) state.SkipWithError("número de datas inesperado");
    state.counters["dates"] = static_cast<double>(found);
}

// "F745" finds the brand 745 in every day.
void BM_SearchYearTenDates(benchmark::State& state) { search_year(state, "F745", 10); }
BENCHMARK(BM_SearchYearTenDates)->Unit(benchmark::kMillisecond);

void BM_SearchYearNoMatch(benchmark::State& state) { search_year(state, "F99999", 0); }
BENCHMARK(BM_SearchYearNoMatch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PageOf500Rows(benchmark::State& state) {
    ui::MainWindow& w = *g_window;
    auto& st = w.feature_state<ui::ConsultaHistoricoState>();
    if (!st.janela) ui::abrir_janela_consulta_historico(w);
    // The window's own first list and page land before the measured pages.
    while (st.lista_datas->count() < 2 || st.contador->text().contains("carregando") ||
           st.tabela->topLevelItemCount() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    // The table shows the big day; each iteration pages it again from the start.
    st._history_ts_map.clear();
    st._consulta_hist_active_key = ui::ChaveConsulta{"Bovino", kBigDay, "", ""};
    auto pedido = ui::_pedir_pagina(w, true);
    auto resposta = ui::_consultar_pagina(*pedido);
    long ticks_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = ui::_pedir_pagina(w, true);
        auto r = resposta;
        r.pedido.req = p->req;
        state.ResumeTiming();
        ui::_aplicar_pagina(w, r);
        int ticks = 1, rows = st.tabela->topLevelItemCount();
        while (st.contador->text().contains("carregando")) {
            QApplication::processEvents(QEventLoop::AllEvents);
            if (st.tabela->topLevelItemCount() != rows) ++ticks, rows = st.tabela->topLevelItemCount();
        }
        if (rows != 500) state.SkipWithError("a página não tem 500 linhas");
        ticks_total += ticks;
    }
    state.counters["ticks"] = static_cast<double>(ticks_total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PageOf500Rows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    build_history();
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
