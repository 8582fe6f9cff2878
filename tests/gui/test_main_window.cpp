// The main window on the offscreen platform: its construction, fields and
// timers, the UI task queue, the layout and its fitting rules, the grid's city
// grouping and GTA filter, and the close path with queued saves.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFontInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

#include "core/config/config.hpp"
#include "core/text/text_table.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/ui_ops_qr.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/theme.hpp"
#include "ui/main_window.hpp"
#include "ui/window/server_connection.hpp"
#include "ui/window/ui_data_operations.hpp"
#include "ui/window/ui_ops_interface.hpp"
#include "ui/window/ui_ops_splash.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

class MainWindowTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        criar();
    }

    QString text_of(QLabel* label) { return label ? label->text() : QString("<sem label>"); }

    // The window comes up behind the start-up splash; tests that size it wait for it.
    void wait_for_reveal() { esperar_revelacao(); }
};

std::vector<std::string> recorded_among(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& c : cloud_link_calls::recorded())
        if (std::find(names.begin(), names.end(), c) != names.end()) out.push_back(c);
    return out;
}

// Gives the file a modification time a fixed number of seconds after a common base.
void set_mtime(const fs::path& p, int seconds) {
    static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(p, base + std::chrono::seconds(seconds));
}

}  // namespace

// ---- the rules, as plain functions ----

TEST(MainWindowRules, RootWindowSizeFollowsTheScreen) {
    struct Case {
        std::optional<std::pair<int, int>> screen;
        RootGeometry expected;
    } cases[] = {
        {{{1920, 1080}}, {1520, 850, 200, 115, 1152, 594}},
        {{{1366, 768}}, {1311, 691, 27, 38, 819, 500}},
        {{{800, 600}}, {800, 600, 0, 0, 700, 500}},
        // The minimum exceeds the first size on a 4K screen.
        {{{3840, 2160}}, {1520, 850, 1160, 655, 2304, 1188}},
        {std::nullopt, {1200, 850, 0, 0, 1024, 768}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(root_window_geometry(c.screen), c.expected)
            << (c.screen ? std::to_string(c.screen->first) + "x" + std::to_string(c.screen->second) : "sem tela");
    }
}

TEST(MainWindowRules, LeftPanelWidth) {
    EXPECT_EQ(left_max_for_screen(1280), 400);  // 30 % would be 384
    EXPECT_EQ(left_max_for_screen(1920), 576);
    EXPECT_EQ(left_max_for_screen(std::nullopt), 560);
    EXPECT_EQ(left_max_for_screen(0), 560);
    EXPECT_EQ(left_panel_min_width(380, 576), 420);
    EXPECT_EQ(left_panel_min_width(500, 576), 500);
    EXPECT_EQ(left_panel_min_width(700, 576), 576);
}

TEST(MainWindowRules, ScaleStepStaysBetweenSixtyAndHundredPercent) {
    struct Case {
        double current, ratio, expected;
    } cases[] = {
        {1.0, 1.02, 1.0},  {1.0, 0.98, 1.0},   {0.8, 1.02, 0.8},  // inside the ±3 % band
        {1.0, 0.5, 0.8},                                          // at most 20 % a step
        {0.7, 1.5, 0.735},                                        // grows 5 % a step
        {1.0, 1.5, 1.0},                                          // never above 1.0
        {0.62, 0.5, 0.6},                                         // never below 0.6
        {1.0, 0.9, 0.9},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(next_ui_scale(c.current, c.ratio), c.expected, 1e-9) << c.current << " " << c.ratio;
}

TEST(MainWindowRules, ColumnRebalancing) {
    const auto& columns = config::COLUNAS_EXIBICAO();
    const std::map<std::string, int> base = {
        {"HORA", 55},  {"CURRAL", 69},  {"FERRO", 59}, {"MARCA", 70},
        {"MACHOS", 76}, {"FÊMEAS", 71}, {"TOTAL", 59}, {"MUNICÍPIO (ORIGEM)", 135},
        {"PROP. (DESTINO)", 130}, {"PROP. (ORIGEM)", 130}, {"G.T.A.", 110},
    };
    // Wide grid: base widths, the surplus to "PROP. (ORIGEM)".
    EXPECT_EQ(rebalanced_column_widths(columns, base, 1164),
              (std::vector<int>{55, 69, 59, 70, 76, 71, 59, 135, 130, 330, 110}));
    // Narrow grid: scaled by 600/964, the last column absorbing -8.
    EXPECT_EQ(rebalanced_column_widths(columns, base, 600),
              (std::vector<int>{40, 42, 40, 43, 47, 44, 40, 84, 80, 80, 60}));
    // Below the 0.35 floor the widths add up to more than the grid.
    auto floor = rebalanced_column_widths(columns, base, 300);
    EXPECT_EQ(std::accumulate(floor.begin(), floor.end(), 0), 457);
    EXPECT_TRUE(rebalanced_column_widths(columns, base, 79).empty());
    // Without "MARCA" (894 base pixels) the widths still add up to the grid.
    std::vector<std::string> no_mark;
    for (const auto& c : columns)
        if (c != "MARCA") no_mark.push_back(c);
    for (int available : {700, 894, 1000}) {
        auto widths = rebalanced_column_widths(no_mark, base, available);
        EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), 0), available);
    }
    // A column without a base width counts as 80.
    EXPECT_EQ(rebalanced_column_widths({"HORA", "X"}, {{"HORA", 55}}, 135), (std::vector<int>{55, 80}));
}

TEST(MainWindowRules, LargerThemeFontIsRobotoPlusThree) {
    EXPECT_EQ(theme::larger_font(13).px, 16);
    EXPECT_EQ(theme::larger_font(std::nullopt).px, 16);
    EXPECT_EQ(theme::larger_font(0).px, 16);
    EXPECT_EQ(theme::larger_font(14).px, 17);
    EXPECT_EQ(theme::larger_font(14).family, "Roboto");
    theme::install_font_substitutions();
    theme::apply_larger_font_theme();
    theme::apply_larger_font_theme();  // a second window does not grow the font again
    EXPECT_EQ(QApplication::font().pixelSize(), 16);
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Roboto");
    // Arial falls back to a metric-compatible family where it is not installed.
    EXPECT_FALSE(QFontInfo(QFont("Arial")).family().isEmpty());
}

// The toolkit's own buttons speak Portuguese like the rest of the program.
TEST(MainWindowRules, StandardButtonsArePortuguese) {
    ASSERT_TRUE(theme::install_qt_translations()) << "qt6-translations-l10n is installed by scripts/install-deps.sh";
    EXPECT_TRUE(theme::install_qt_translations()) << "a second call finds it loaded";
    QMessageBox box(QMessageBox::Question, "Pergunta", "Continuar?",
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::Ok);
    auto texto = [&](QMessageBox::StandardButton b) { return box.button(b)->text().remove('&'); };
    EXPECT_EQ(texto(QMessageBox::Yes), "Sim");
    EXPECT_EQ(texto(QMessageBox::No), "Não");
    EXPECT_EQ(texto(QMessageBox::Cancel), "Cancelar");
    EXPECT_EQ(texto(QMessageBox::Ok), "OK");
}

TEST(MainWindowRules, MunicipalityListIsOneSharedHolder) {
    SharedNameList list;
    auto held_by_a_field = list.names();
    EXPECT_TRUE(held_by_a_field->empty());
    EXPECT_FALSE(list.publish({}));
    EXPECT_TRUE(list.publish({"SERRINHA - BA", "BARROCAS - BA"}));
    EXPECT_FALSE(list.publish({"OUTRA - SP"}));  // filled once
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.names()->front(), "SERRINHA - BA");
    // The process-wide list is one holder that readers keep.
    EXPECT_EQ(MUNICIPIOS_BRASILEIROS().get(), MUNICIPIOS_BRASILEIROS().get());
}

TEST(MainWindowRules, VariablesAndTheirWidgetsFollowEachOther) {
    BoolVar keep{false};
    StringVar species{"Bovino"};
    auto box = std::make_unique<QCheckBox>();
    auto combo = std::make_unique<QComboBox>();
    combo->addItems({"Bovino", "Suíno"});
    bind_check_box(box.get(), keep);
    bind_combo_box(combo.get(), species);
    int writes = 0;
    keep.on_change([&](const bool&) { ++writes; });

    keep.set(true);
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(keep.get());
    EXPECT_EQ(writes, 2);
    species.set("Suíno");
    EXPECT_EQ(combo->currentText(), "Suíno");
    combo->setCurrentIndex(0);
    EXPECT_EQ(species.get(), "Bovino");
    species.set("Caprino");  // not an item: the box keeps its choice
    EXPECT_EQ(combo->currentText(), "Bovino");
    // The variable outlives its widget.
    box.reset();
    keep.set(true);
    EXPECT_TRUE(keep.get());
}

// ---- construction ----

TEST_F(MainWindowTest, BuildsTheTitledWindowWithItsFields) {
    ASSERT_TRUE(w->janela_principal);
    EXPECT_EQ(w->janela_principal->windowTitle(), "Tavernil - Rastreabilidade");
    EXPECT_FALSE(w->janela_principal->isVisible());  // behind the start-up splash

    std::map<std::string, bool> keep;
    for (const auto& [k, v] : w->vars_manter_dados) keep[k] = v.get();
    EXPECT_EQ(keep, (std::map<std::string, bool>{{"gta", false}, {"fazenda", false}, {"prop_origem", false},
                                                 {"resp_recebimento", false}, {"municipio", false},
                                                 {"prop_destino", false}, {"hora", true}, {"curral", false}}));
    EXPECT_FALSE(w->var_manter_todos.get());
    EXPECT_FALSE(w->check_selecao_facil_var.get());
    EXPECT_EQ(json_utils::dumps(w->config_visibility),
              R"({"gta": true, "fazenda": true, "prop_origem": true, "resp_recebimento": true, )"
              R"("municipio": true, "especie": true, "prop_destino": true})");
    EXPECT_EQ(w->channel_server_ports,
              (std::map<std::string, int>{{"app", 8000}, {"consulta", 8001}, {"docs", 8002}, {"arquivos", 8003}}));
    EXPECT_EQ(w->server_port, 8000);
    EXPECT_EQ(w->gta_filter_mode, "TODOS");
    EXPECT_EQ(w->especies, (std::vector<std::string>{"Bovino", "Suíno"}));
    // The layout's species switch gives the grid the form's species.
    EXPECT_EQ(w->especie_filtro_var.get(), "Bovino");
    EXPECT_EQ(w->_obs_fichas_curral_file, env.app_dir() / "obs_fichas_curral.json");
    EXPECT_EQ(w->_ocorrencias_dir, env.app_dir() / "OCORRENCIAS");
    EXPECT_TRUE(w->_save_worker_started);

    // The first drain of the UI task queue and the archive upload are armed.
    EXPECT_TRUE(w->timers.pending(w->_ui_task_queue_after_id));
    EXPECT_GT(w->timers.remaining_ms(w->_auto_sync_dados_curral_after_id), 59000);
}

TEST_F(MainWindowTest, StartUpTimersRunInTheirOrder) {
    QTRY_VERIFY(!recorded_among({"_schedule_remote_provider_watchdog"}).empty());
    // The deferred data load (100 ms) and the 500 ms timer both ask for the
    // connection monitor, which starts once per process; the observation pull
    // (5 s) comes after the watchdog.
    auto ordem = recorded_among({"iniciar_monitoramento_conexao", "iniciar_conexao_servidor",
                                 "_schedule_remote_provider_watchdog", "sync_observations_from_server"});
    ordem.resize(std::min<std::size_t>(ordem.size(), 4));
    EXPECT_EQ(ordem, (std::vector<std::string>{"iniciar_monitoramento_conexao", "iniciar_monitoramento_conexao",
                                               "iniciar_conexao_servidor", "_schedule_remote_provider_watchdog"}));
    // 200 ms after start, on its own thread.
    QTRY_COMPARE(recorded_among({"start_mobile_server"}).size(), 1u);
    EXPECT_TRUE(recorded_among({"enviar_ambas_especies_async"}).empty());  // only at 15 s
}

// ---- the UI task queue ----

TEST_F(MainWindowTest, UiTaskQueueRunsTwentyFivePerDrainAndSurvivesFailingTasks) {
    std::vector<int> ran;
    _enqueue_ui_task(*w, {});  // an empty task is ignored
    for (int i = 0; i < 60; ++i) {
        if (i == 3) _enqueue_ui_task(*w, [] { throw std::runtime_error("tarefa com erro"); });
        else _enqueue_ui_task(*w, [&ran, i] { ran.push_back(i); });
    }
    std::vector<std::size_t> after_each;
    for (int tick = 0; tick < 3; ++tick) {
        _drain_ui_task_queue(*w);
        after_each.push_back(ran.size());
        EXPECT_TRUE(w->timers.pending(w->_ui_task_queue_after_id));
    }
    // The failing task counts towards the first 25 and stops nothing.
    EXPECT_EQ(after_each, (std::vector<std::size_t>{24, 49, 59}));
    for (std::size_t k = 1; k < ran.size(); ++k) EXPECT_LT(ran[k - 1], ran[k]);

    // Once the root window is gone the drain stops re-arming and queued tasks stay unrun.
    _enqueue_ui_task(*w, [&ran] { ran.push_back(-1); });
    delete w->janela_principal.data();
    QTest::qWait(250);
    EXPECT_EQ(ran.size(), 59u);
    _drain_ui_task_queue(*w);
    EXPECT_EQ(w->_ui_task_queue_after_id, 0u);
}

TEST_F(MainWindowTest, TasksQueuedBehindTheWindowsEndNeverRun) {
    // A task of the drain destroys the root window (a cancelled forced pairing
    // does): the tasks behind it stay unrun, now and at any later drain.
    std::vector<int> ran;
    _enqueue_ui_task(*w, [&ran] { ran.push_back(1); });
    _enqueue_ui_task(*w, [this, &ran] {
        ran.push_back(2);
        delete w->janela_principal.data();
    });
    _enqueue_ui_task(*w, [&ran] { ran.push_back(3); });
    _drain_ui_task_queue(*w);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(w->_ui_task_queue_after_id, 0u);
    _drain_ui_task_queue(*w);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(MainWindowTest, UiTaskQueueKeepsOneDrainPending) {
    const TimerId first = w->_ui_task_queue_after_id;
    ASSERT_TRUE(w->timers.pending(first));
    _drain_ui_task_queue(*w);
    EXPECT_FALSE(w->timers.pending(first));
    const TimerId second = w->_ui_task_queue_after_id;
    EXPECT_TRUE(w->timers.pending(second));
    // With one drain pending, a burst still runs 25 tasks per 100 ms.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> ran;
    for (int i = 0; i < 60; ++i) _enqueue_ui_task(*w, [&ran] { ran.push_back(Clock::now()); });
    QTRY_VERIFY_WITH_TIMEOUT(ran.size() == 60u, 15000);
    const auto first_drain = std::count_if(ran.begin(), ran.end(), [&](Clock::time_point t) {
        return t - ran.front() < std::chrono::milliseconds(50);
    });
    EXPECT_EQ(first_drain, 25);
}

TEST_F(MainWindowTest, TasksFromWorkerThreadsRunOnTheUiThreadInEachThreadsOrder) {
    constexpr int kThreads = 4, kPerThread = 40;
    const auto ui_thread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> off_ui{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                _enqueue_ui_task(*w, [&, t, i] {
                    if (std::this_thread::get_id() != ui_thread) ++off_ui;
                    seen[t].push_back(i);
                });
        });
    }
    for (auto& th : threads) th.join();
    // 160 tasks need seven drains of 25, 100 ms apart.
    auto total = [&] {
        std::size_t n = 0;
        for (auto& s : seen) n += s.size();
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(total() == kThreads * kPerThread, 15000);
    EXPECT_EQ(off_ui, 0);
    for (auto& s : seen)
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
}

// ---- the layout ----

TEST_F(MainWindowTest, GridHasItsColumnsHeadingsAndBaseWidths) {
    ASSERT_TRUE(w->treeview_dados);
    auto* model = w->treeview_dados->grid_model();
    EXPECT_EQ(model->columns(), config::COLUNAS_EXIBICAO());
    struct Col {
        const char* column;
        const char* heading;
        int width;
    } expected[] = {
        {"HORA", "HORA", 55},          {"CURRAL", "CURRAL", 69},
        {"FERRO", "FERRO", 59},        {"MARCA", "MARCA", 70},
        {"MACHOS", "MACHOS", 76},      {"FÊMEAS", "FÊMEAS", 71},
        {"TOTAL", "TOTAL", 59},        {"MUNICÍPIO (ORIGEM)", "MUN. ORIGEM", 135},
        {"PROP. (DESTINO)", "PROP. DESTINO", 130}, {"PROP. (ORIGEM)", "PROP. ORIGEM", 130},
        {"G.T.A.", "G.T.A.", 110},
    };
    ASSERT_EQ(model->columns().size(), std::size(expected));
    for (const auto& c : expected) {
        EXPECT_EQ(model->heading(c.column), QString::fromUtf8(c.heading)) << c.column;
        EXPECT_EQ(w->larguras_colunas.at(c.column), c.width) << c.column;
    }
    EXPECT_EQ(model->row_height(), 30);
    EXPECT_EQ(w->treeview_dados->selectionMode(), QAbstractItemView::ExtendedSelection);
    ASSERT_TRUE(model->tag_style("em_edicao"));
    EXPECT_EQ(*model->tag_style("em_edicao")->background, QColor("red"));
    EXPECT_EQ(*model->tag_style("odd")->background, QColor("#F0F0F0"));

    // Rows keep their ids and tags; an earlier tag wins over a later one.
    model->configure_tag("destaque", {QColor("#C1E1C1"), QColor("#006400"), std::nullopt});
    ASSERT_TRUE(model->append({"a|0", {"08:00", "5"}, {"destaque", "even"}}));
    ASSERT_TRUE(model->insert(0, {"a|1", {"09:00"}, {"em_edicao", "destaque"}}));
    EXPECT_FALSE(model->append({"a|0", {}, {}}));
    EXPECT_EQ(model->iids(), (std::vector<std::string>{"a|1", "a|0"}));
    EXPECT_EQ(model->data(model->index(1, 1)).toString(), "5");
    EXPECT_EQ(model->data(model->index(1, 5)).toString(), "");
    EXPECT_EQ(model->data(model->index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor("#FFFFFF"));
    EXPECT_EQ(model->data(model->index(1, 0), Qt::ForegroundRole).value<QColor>(), QColor("#006400"));
    EXPECT_EQ(model->data(model->index(0, 0), Qt::ForegroundRole).value<QColor>(), QColor("white"));
    w->treeview_dados->select_iids({"a|0", "x|9"});
    EXPECT_EQ(w->treeview_dados->selected_iids(), (std::vector<std::string>{"a|0"}));
}

TEST_F(MainWindowTest, StatisticsBarAndDaySummaryStartAtZero) {
    EXPECT_EQ(text_of(w->lbl_stats_titulo), "Estatísticas (Carregando...)");
    EXPECT_EQ(text_of(w->lbl_total_animais), "Total: 0");
    EXPECT_EQ(text_of(w->lbl_com_gta), "Com GTA: 0");
    EXPECT_EQ(text_of(w->lbl_sem_gta), "Sem GTA: 0");
    EXPECT_EQ(text_of(w->lbl_tree_limit), "");
    EXPECT_EQ(w->btn_toggle_cidades_tabela->text(), "ORDEM DE ENTRADA");
    auto titles = w->frame_resumo_widget->findChildren<QLabel*>();
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.front()->text(), "RESUMO DO DIA");
    EXPECT_EQ(text_of(w->lbl_resumo_machos), "Machos: 0");
    EXPECT_EQ(text_of(w->lbl_resumo_femeas), "Fêmeas: 0");
    EXPECT_EQ(text_of(w->lbl_resumo_total_widget), "Total: 0");
    ASSERT_TRUE(w->gta_filter_menu);
    EXPECT_EQ(w->gta_filter_menu->count(), 3);
    EXPECT_EQ(w->gta_filter_menu->currentText(), "TODOS");
    EXPECT_EQ(w->gta_filter_menu->width(), 135);
    EXPECT_EQ(w->entrada_busca_ferro->size(), QSize(160, 34));
    EXPECT_EQ(w->entrada_busca_curral->size(), QSize(190, 34));
}

TEST_F(MainWindowTest, ColumnsRebalanceWhenTheGridIsResized) {
    wait_for_reveal();
    w->janela_principal->showNormal();
    w->janela_principal->resize(1920, 900);
    auto* grid = w->treeview_dados.data();
    auto sum = [&] {
        int s = 0;
        for (const auto& c : grid->displayed_columns()) s += grid->column_width(c);
        return s;
    };
    QTRY_COMPARE_WITH_TIMEOUT(sum(), grid->viewport()->width(), 15000);
    EXPECT_EQ(grid->column_width("HORA"), 55);
    int base = 0;  // "MARCA" is hidden under the form's species (cattle)
    for (const auto& c : grid->displayed_columns()) base += w->larguras_colunas.at(c);
    EXPECT_EQ(grid->column_width("PROP. (ORIGEM)"), 130 + grid->viewport()->width() - base);
    // Hiding "MARCA" narrows the set of columns considered.
    grid->set_displayed_columns({"HORA", "CURRAL", "FERRO", "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)",
                                 "PROP. (DESTINO)", "PROP. (ORIGEM)", "G.T.A."});
    _rebalance_tree_columns(*w);
    EXPECT_EQ(sum(), grid->viewport()->width());
}

TEST_F(MainWindowTest, AutoScaleShrinksTheWindowsWidgetsUntilTheLeftPanelFits) {
    wait_for_reveal();
    // A form taller than the panel.
    auto* tall = new QWidget;
    w->ui_scale.fixed_height(tall, 1400);
    auto* form_layout = qobject_cast<QGridLayout*>(w->frame_formulario->layout());
    ASSERT_TRUE(form_layout);
    form_layout->addWidget(tall, form_layout->rowCount(), 0, 1, 4);
    w->janela_principal->showNormal();
    w->janela_principal->resize(1366, 768);
    QTest::qWait(50);

    // The window refits itself after a resize; one step from the full scale:
    w->ui_scale.set_factor(1.0);
    w->_ui_scale_value.reset();
    _auto_scale_ui_fit(*w);
    ASSERT_TRUE(w->_ui_scale_value);
    EXPECT_NEAR(*w->_ui_scale_value, 0.8, 1e-9);  // at most 20 % in one step
    EXPECT_EQ(w->lbl_stats_titulo->font().pixelSize(), 13);  // 16 px at 0.8
    EXPECT_EQ(w->entrada_busca_ferro->width(), 128);

    // Further steps follow every 90 ms and rest at the 0.6 floor.
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(*w->_ui_scale_value - 0.6) < 1e-9, 15000);
    EXPECT_FALSE(w->_auto_scale_busy);

    // A minimised window is not scaled.
    w->ui_scale.set_factor(1.0);
    w->_ui_scale_value.reset();
    w->janela_principal->showMinimized();
    QTest::qWait(20);
    if (w->janela_principal->isMinimized()) {
        _auto_scale_ui_fit(*w);
        EXPECT_FALSE(w->_ui_scale_value);
    }
}

// ---- filters ----

TEST_F(MainWindowTest, GtaFilterModes) {
    struct Case {
        std::optional<std::string> value;
        const char* mode;
    } cases[] = {{"sem gta", "SEM GTA"}, {"  COM GTA ", "COM GTA"}, {"X", "TODOS"}, {std::nullopt, "TODOS"},
                 {"", "TODOS"}};
    for (const auto& c : cases) {
        on_gta_filter_change(*w, c.value);
        EXPECT_EQ(w->gta_filter_mode, c.mode) << c.value.value_or("<nada>");
    }
    // The cycle TODOS -> SEM GTA -> COM GTA -> TODOS, shown in the menu.
    w->gta_filter_mode = "TODOS";
    for (const char* next : {"SEM GTA", "COM GTA", "TODOS"}) {
        toggle_filtro_sem_gta(*w);
        EXPECT_EQ(w->gta_filter_mode, next);
        EXPECT_EQ(w->gta_filter_menu->currentText().toStdString(), next);
    }
    w->gta_filter_mode = "QUALQUER";
    toggle_filtro_sem_gta(*w);
    EXPECT_EQ(w->gta_filter_mode, "TODOS");
    // Choosing in the menu applies the mode.
    w->gta_filter_menu->setCurrentIndex(2);
    emit w->gta_filter_menu->activated(2);
    EXPECT_EQ(w->gta_filter_mode, "SEM GTA");
}

TEST_F(MainWindowTest, CityButtonTogglesTheGrouping) {
    w->btn_toggle_cidades_tabela->click();
    EXPECT_TRUE(w->_table_city_mode);
    EXPECT_EQ(w->btn_toggle_cidades_tabela->text(), "CIDADES");
    w->btn_toggle_cidades_tabela->click();
    EXPECT_FALSE(w->_table_city_mode);
    EXPECT_EQ(w->btn_toggle_cidades_tabela->text(), "ORDEM DE ENTRADA");
}

TEST_F(MainWindowTest, SearchFiltersOnce250MsAfterTheLastKey) {
    auto* entry = w->entrada_busca_ferro.data();
    entry->setFocus();
    std::vector<TimerId> ids;
    for (char ch : {'1', '2', '3'}) {
        QTest::keyClick(entry, ch);
        ids.push_back(w->_filter_debounce_after_id);
    }
    EXPECT_EQ(entry->text(), "123");
    EXPECT_FALSE(w->timers.pending(ids[0]));
    EXPECT_FALSE(w->timers.pending(ids[1]));
    EXPECT_TRUE(w->timers.pending(ids[2]));
    EXPECT_GT(w->timers.remaining_ms(ids[2]), 150);
    QTRY_COMPARE_WITH_TIMEOUT(w->_filter_debounce_after_id, TimerId{0}, 15000);
    // Enter filters at once and arms nothing.
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_EQ(w->_filter_debounce_after_id, 0u);
    limpar_filtros(*w);
    EXPECT_TRUE(entry->text().isEmpty());
}

TEST_F(MainWindowTest, BrandToCityMapFollowsTheRegister) {
    const fs::path reg = env.app_dir() / "ferros_cidade.json";
    EXPECT_TRUE(_get_ferro_city_map(*w).empty());  // no register

    write_file(reg, R"([{"cidade": "Serrinha - BA", "ferros": ["12.0", " 34 ", 56]},
                        {"cidade": "", "ferros": [7]},
                        "não é cidade",
                        {"cidade": "Barrocas/BA", "ferros": ["34"]},
                        {"cidade": "Teofilândia"}])");
    set_mtime(reg, 1);
    auto map = _get_ferro_city_map(*w);
    EXPECT_EQ(map, (std::map<std::string, std::string>{
                       {"12", "SERRINHA"}, {"34", "BARROCAS"}, {"56", "SERRINHA"}, {"7", "NAO MAPEADO"}}));
    auto city = [&](const char* ferro) { return _get_city_for_row(*w, Record{{"FERRO", ferro}}, map); };
    EXPECT_EQ(city("12"), "SERRINHA");
    EXPECT_EQ(city("12.0"), "SERRINHA");
    EXPECT_EQ(city("012"), "NAO MAPEADO");  // leading zeros count
    EXPECT_EQ(city(""), "NAO MAPEADO");
    EXPECT_EQ(_get_city_for_row(*w, Record{}, {}), "NAO MAPEADO");

    // A rewrite is seen at the next call; an unchanged file is not read again.
    write_file(reg, R"([{"cidade": "Conceição do Coité", "ferros": ["12"]}])");
    set_mtime(reg, 2);
    EXPECT_EQ(_get_ferro_city_map(*w).at("12"), "CONCEICAO DO COITE");
    const auto cached_time = w->_ferro_city_map_mtime;
    write_file(reg, R"([{"cidade": "Outra", "ferros": ["12"]}])");
    set_mtime(reg, 2);
    EXPECT_EQ(w->_ferro_city_map_mtime, cached_time);
    EXPECT_EQ(_get_ferro_city_map(*w).at("12"), "CONCEICAO DO COITE");

    // A JSON object gives an empty map; broken JSON too, and it is read again next time.
    write_file(reg, R"({"cidade": "SERRINHA", "ferros": ["1"]})");
    set_mtime(reg, 3);
    EXPECT_TRUE(_get_ferro_city_map(*w).empty());
    write_file(reg, "[{\"cidade\": ");
    set_mtime(reg, 4);
    EXPECT_TRUE(_get_ferro_city_map(*w).empty());
    EXPECT_EQ(w->_ferro_city_map_mtime, 0.0);
}

// ---- timers ----

TEST_F(MainWindowTest, ArchiveUploadKeepsOnePendingTimer) {
    const TimerId first = w->_auto_sync_dados_curral_after_id;
    ASSERT_NE(first, 0u);
    _schedule_auto_sync_dados_curral(*w);
    EXPECT_FALSE(w->timers.pending(first));
    EXPECT_TRUE(w->timers.pending(w->_auto_sync_dados_curral_after_id));
    EXPECT_GT(w->timers.remaining_ms(w->_auto_sync_dados_curral_after_id), 59000);
    delete w->janela_principal.data();
    _schedule_auto_sync_dados_curral(*w);
    EXPECT_EQ(w->_auto_sync_dados_curral_after_id, 0u);
}

// ---- per-file caches ----

TEST_F(MainWindowTest, FileCacheSeesARecordAppendedWithinTheSameClockTick) {
    const fs::path csv = env.root() / "CONTROLE_CURRAL_Bovino.csv";
    write_file(csv, "HORA,CURRAL\n08:00,1\n");
    set_mtime(csv, 10);
    auto first = _get_df_cached_for_path(*w, csv);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->row_count(), 1u);
    // The save worker appends a record before the file's time moves on.
    {
        std::ofstream out(csv, std::ios::app | std::ios::binary);
        out << "08:05,2\n";
    }
    set_mtime(csv, 10);
    auto second = _get_df_cached_for_path(*w, csv);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->row_count(), 2u);
    // An unchanged file still comes from the cache.
    EXPECT_EQ(_get_df_cached_for_path(*w, csv), second);
}

// ---- saves and the close path ----

TEST_F(MainWindowTest, SaveWorkerRunsJobsInOrderAndSurvivesAFailingOne) {
    std::vector<int> done;
    std::mutex m;
    for (int i = 0; i < 5; ++i) {
        w->_save_queue->put([&, i] {
            if (i == 1) throw std::runtime_error("falha ao gravar");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(m);
            done.push_back(i);
        });
    }
    ASSERT_TRUE(w->_save_queue->join(std::chrono::seconds(5)));
    EXPECT_EQ(done, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(w->_save_queue->unfinished(), 0u);
}

TEST_F(MainWindowTest, ClosingWritesTheQueuedSavesFirstAndEndsTheLoopWithZero) {
    std::atomic<bool> written{false};
    w->_save_queue->put([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        written = true;
    });
    QPointer<QMainWindow> root = w->janela_principal;
    QTimer::singleShot(0, root, [root] { root->close(); });
    const int code = run(*w);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(written);
    EXPECT_TRUE(root.isNull());
    EXPECT_EQ(recorded_among({"on_close"}).size(), 1u);
    // The loops the thread runs afterwards (a dialog's) still wait for their own end.
    QEventLoop later;
    QTimer::singleShot(50, &later, [&later] { later.exit(7); });
    EXPECT_EQ(later.exec(), 7);
}

// ---- the look ----

TEST_F(MainWindowTest, WindowRendersAtFullHd) {
    wait_for_reveal();
    w->janela_principal->showNormal();
    w->janela_principal->resize(1920, 1080);
    QTest::qWait(200);
    const QImage image = w->janela_principal->grab().toImage();
    EXPECT_EQ(image.size(), QSize(1920, 1080));
    // The day summary box is drawn in its grey.
    const QPoint box = w->frame_resumo_widget->mapTo(w->janela_principal, QPoint(4, 20));
    EXPECT_EQ(image.pixelColor(box), QColor("#E0E0E0"));
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        image.save(QString::fromLocal8Bit(dir) + "/janela_principal.png");
}
