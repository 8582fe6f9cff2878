// The window's periodic syncs on the offscreen platform: the record-file
// watcher that reloads the grid when another writer changes a record or scale
// file, its one-upload-per-minute rule, and the observation pull from a
// loopback hosted server with the rules that keep a local text.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/config/config.hpp"
#include "store/database.hpp"
#include "store/scale/db_balanca.hpp"
#include "support/http_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/cloud_link/ui_ops_sync.hpp"
#include "ui/documents/observation_file.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

std::atomic<double> g_now{1'000'000.0};
double test_clock() { return g_now.load(); }

void write_cattle(const fs::path& path, int rows) {
    TextTable t(database::COLUNAS_CSV());
    for (int i = 0; i < rows; ++i)
        t.add_named_row(TextTable::NamedCells{{"HORA", "07:" + std::to_string(10 + i)},
                                              {"CURRAL", std::to_string(3 + i)},
                                              {"FERRO", std::to_string(10 + i)},
                                              {"ESPÉCIE", "Bovino"},
                                              {"MACHOS", "5"},
                                              {"TOTAL", "5"}});
    ASSERT_TRUE(database::safe_to_csv(t, path).ok);
}

class CloudSyncTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        _set_sync_clock(&test_clock);
        _set_watch_csv_period_ms(100);
    }
    void TearDown() override {
        JanelaFixture::TearDown();
        _set_sync_clock(nullptr);
        _set_watch_csv_period_ms(0);
    }
    fs::path cattle() const { return env.app_dir() / "CONTROLE_RASTREABILIDADE_BOVINO.csv"; }
    int rows() { return w->treeview_dados->grid_model()->size(); }
    // Opens the window and waits for the watcher's first pass (it sees every file as new).
    void open_watching() {
        abrir();
        QTRY_VERIFY_WITH_TIMEOUT(w->feature_state<WatchCsvState>().reload_at == g_now.load(), 5000);
    }
    int pushes(const std::string& species) {
        const auto calls = cloud_link_calls::recorded();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "_schedule_render_csv_push(" + species + ")"));
    }
};

TEST_F(CloudSyncTest, RowsWrittenByAnotherWriterReachTheGridWithoutAClick) {
    write_cattle(cattle(), 1);
    open_watching();
    EXPECT_EQ(rows(), 1);
    // The clerk's cursor rests in the entry form: that holds nothing.
    campo("gta")->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() == campo("gta"), 3000);

    g_now = g_now + 11;
    write_cattle(cattle(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 2, 3000);

    // A phone's weighing lands in the scale's session file.
    g_now = g_now + 11;
    TextTable scale(db_balanca::COLUNAS_BALANCA());
    scale.add_named_row(TextTable::NamedCells{
        {"DATA", "10/05/2025"}, {"HORA", "10:30:00"}, {"FERRO", "77"}, {"ESPÉCIE", "Bovino"}, {"TOTAL", "12"}});
    ASSERT_TRUE(database::safe_to_csv(scale, config::globals().BALANCA_SESSION_FILE).ok);
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 3, 3000);
}

TEST_F(CloudSyncTest, AChangeSoonAfterAReloadIsKeptButNotShownLater) {
    write_cattle(cattle(), 1);
    open_watching();
    const double before = w->_csv_mtime_map.at(cattle().string());

    g_now = g_now + 5;
    write_cattle(cattle(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(w->_csv_mtime_map.at(cattle().string()) != before, 3000);
    g_now = g_now + 20;
    QTest::qWait(400);  // several passes
    EXPECT_EQ(rows(), 1);
}

// Typing a search or editing a cell in the grid keeps the grid as it is.
TEST_F(CloudSyncTest, FocusInASearchBoxKeepsTheGrid) {
    write_cattle(cattle(), 1);
    open_watching();
    w->entrada_busca_ferro->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() == w->entrada_busca_ferro.data(), 3000);

    g_now = g_now + 11;
    const double seen = g_now;
    write_cattle(cattle(), 2);
    // The pass ran (statistics, reload time) but the grid stays.
    QTRY_VERIFY_WITH_TIMEOUT(w->feature_state<WatchCsvState>().reload_at == seen, 3000);
    EXPECT_EQ(rows(), 1);
}

TEST_F(CloudSyncTest, OneUploadPerRecordFilePerMinute) {
    abrir();
    cloud_link_calls::clear();
    const fs::path pig = env.app_dir() / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    _schedule_render_csv_push(*w, cattle(), "Bovino");
    g_now = g_now + 30;
    _schedule_render_csv_push(*w, cattle(), "Bovino");
    _schedule_render_csv_push(*w, pig, "Suíno");
    EXPECT_EQ(pushes("Bovino"), 1);
    EXPECT_EQ(pushes("Suíno"), 1);
    g_now = g_now + 31;
    _schedule_render_csv_push(*w, cattle(), "Bovino");
    EXPECT_EQ(pushes("Bovino"), 2);
}

// ---- the observation pull ----

class ObservationPullTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        fake = std::make_unique<HttpFake>([this](const FakeRequest&) {
            std::lock_guard lock(mu);
            return FakeReply{200, answer.dump()};
        });
        env.set("SERVER_URL", fake->base());
        database::reload_values();
    }
    void TearDown() override {
        JanelaFixture::TearDown();
        fake.reset();
    }
    void serve(const std::string& texto, const std::string& cor = "#00AA00") {
        std::lock_guard lock(mu);
        answer = {{"order", nullptr}, {"observacoes", texto}, {"obs_color", cor}};
    }
    size_t asked() { return fake->requests_to("/api/descida/order").size(); }
    // One pull, waited for until its answer was handled on the UI thread.
    void pull() {
        const size_t n = asked();
        _reset_and_restart_obs_sync(*w);
        QTRY_VERIFY_WITH_TIMEOUT(asked() > n && !*w->feature_state<ObsSyncState>().running, 5000);
        QTest::qWait(50);
    }
    std::string box() { return w->lbl_observacoes_view->toPlainText().toStdString(); }
    static std::string file() {
        const auto p = config::get_company_obs_temp_path();
        return fs::exists(p) ? read_file(p) : "<ausente>";
    }

    std::mutex mu;
    Json answer = Json::object();
    std::unique_ptr<HttpFake> fake;
};

TEST_F(ObservationPullTest, ServerTextReachesTheBoxUpperCasedAndAnEmptyOneNeverClears) {
    abrir();
    serve("  descer curral 5 ", "#00AA00");
    pull();
    const auto req = fake->requests_to("/api/descida/order").back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query.at("species"), "Bovino");
    EXPECT_TRUE(req.query.count("company_id"));
    EXPECT_EQ(box(), "DESCER CURRAL 5");
    EXPECT_EQ(file(), "DESCER CURRAL 5");
    EXPECT_EQ(w->observacoes_descida_cor, std::optional<std::string>("#00AA00"));
    EXPECT_EQ(w->lbl_observacoes_view->palette().color(QPalette::Text), QColor("#00AA00"));

    serve("");
    pull();
    EXPECT_EQ(box(), "DESCER CURRAL 5");
    EXPECT_EQ(w->observacoes_descida, "DESCER CURRAL 5");
}

TEST_F(ObservationPullTest, LocalWorkWins) {
    abrir();
    // While someone types, nothing is asked.
    obs_file::start_typing_hold(*w);
    const size_t n = asked();
    _reset_and_restart_obs_sync(*w);
    QTest::qWait(300);
    EXPECT_EQ(asked(), n);
    w->_obs_editing_until = 0.0;

    // A local text still being pushed is not replaced.
    w->_obs_push_pending = true;
    w->observacoes_descida = "LOCAL";
    serve("DO SERVIDOR");
    _reset_and_restart_obs_sync(*w);
    QTest::qWait(300);
    EXPECT_EQ(w->observacoes_descida, "LOCAL");
    w->_obs_push_pending = false;
}

TEST_F(ObservationPullTest, ATextArrivingWhileTheFieldHasTheFocusCountsAsApplied) {
    abrir();
    w->lbl_observacoes_view->setPlainText("X");
    w->lbl_observacoes_view->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(w->lbl_observacoes_view->hasFocus(), 3000);
    serve("novo");
    pull();
    EXPECT_EQ(box(), "X");
    EXPECT_EQ(w->observacoes_descida, "NOVO");
    EXPECT_EQ(file(), "NOVO");

    // Focus out: neither the local poll (2 s) nor a later pull writes it in.
    w->entrada_busca_ferro->setFocus();
    pull();
    QTest::qWait(2500);
    EXPECT_EQ(box(), "X");
}

}  // namespace
