// "Central de Modelos (PDF)" over the real main window: the catalogue of a
// stand-in of the hosted server's three desktop model routes (answered by the
// same catalogue functions the hosted routes call, over the loopback stand-in
// of the storage API), the installed models of the program folder, the
// preview, the batch install and "Meus Modelos".

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "documents/template_manager.hpp"
#include "gui/window_fixture.hpp"
#include "models/model_store.hpp"
#include "models/modelos_embutidos.hpp"
#include "support/loopback_http.hpp"
#include "support/r2_fake.hpp"
#include "support/test_env.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/model_store_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

namespace {

namespace fs = std::filesystem;
namespace ms = model_store;
using test_support::read_file;
using test_support::write_file;
using ui::ModelStoreWindow;

// Encodes a single-colour image as PNG bytes in memory, so no picture file is needed on disk. The
// tests recognise a picture later by its pixel size, so images that must be told apart need
// different sizes. The result is binary and may hold zero bytes; the std::string carries it by
// length.
std::string png(int w, int h, QColor cor = Qt::blue) {
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(cor);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

std::string status_text(ModelStoreWindow* s) { return s->status->text().toStdString(); }

class ModelStoreWindowTest : public gui_test::JanelaFixture {
protected:
    // The base SetUp runs first, then the window's server address and the storage credentials are
    // pointed at the two loopback servers. Account, token and bucket must equal the values `fake`
    // is constructed with. The reload comes last, once all five settings are in place.
    void SetUp() override {
        JanelaFixture::SetUp();
        env.set("SERVER_URL", hosted.base());
        env.set("R2_API_BASE", fake.base());
        env.set("R2_ACCOUNT_ID", "acc");
        env.set("R2_API_TOKEN", "tok");
        env.set("R2_BUCKET_NAME", "bkt");
        config::reload();
    }
    // Closes the window if a test left it open, then waits for its background workers to reach
    // zero before the base class tears down. Workers may still be talking to `hosted`, a member of
    // this fixture, so they must finish while it exists. `store` is null when the window has
    // already been destroyed.
    void TearDown() override {
        if (store) store->close();
        QTRY_VERIFY_WITH_TIMEOUT(ModelStoreWindow::workers_running() == 0, 20000);
        JanelaFixture::TearDown();
    }
    fs::path models() const { return ms::local_models_dir(); }

    // The main window, with the shipped models in place (its start installs
    // them in the background: here they are there before anything is listed).
    void abrir_janela() {
        abrir();
        ms::instalar_modelos_embutidos();
    }
    // A catalogue model in storage; listed by the hosted stand-in.
    void catalogue(const std::string& key, const Json& meta, const std::map<std::string, std::string>& files = {}) {
        // Writes the model as storage objects: catalogue("Bom", ...) with fundo.png gives
        // MODELOS/Bom/, MODELOS/Bom/modelo.json and MODELOS/Bom/fundo.png. The model is then added
        // to the server's list, so it can be both seen and installed.
        fake.put("MODELOS/" + key + "/", "");
        fake.put("MODELOS/" + key + "/modelo.json", meta.dump());
        for (const auto& [name, bytes] : files) fake.put("MODELOS/" + key + "/" + name, bytes);
        listed(meta, key);
    }
    // Listed by the server only (nothing in storage: installing it fails).
    void listed(Json meta, const std::string& key) {
        // `meta` is taken by value, so "folder" is added to the listed entry only and the
        // modelo.json in storage stays without it. The lock is needed because the server's handler
        // reads `listing` while the test runs. The window sees the entry at its next load.
        meta["folder"] = key;
        std::lock_guard lock(mutex);
        listing.push_back(meta);
    }
    // Puts the model straight into the local models folder, without storage or the server's list,
    // so a row for it can come only from the disk.
    void installed(const std::string& key, const Json& meta, const std::map<std::string, std::string>& files = {}) {
        write_file(models() / key / "modelo.json", meta.dump());
        for (const auto& [name, bytes] : files) write_file(models() / key / name, bytes);
    }
    // Opens the store and waits for its first load.
    void open_store() {
        // The refresh button being enabled again is the sign that loading has ended. Rows must not
        // be read or clicked before that, since the load runs in the background.
        store = ui::abrir_modelo_store(*w);
        EXPECT_TRUE(wait_test::esperar_ate([&] { return store->atualizar->isEnabled(); }, 15000));
    }
    // Relies on `filtered_models` and the table rows having the same order, so the index in one is
    // the row in the other. Gives -1 for a model that the current filter hides or that was never
    // loaded.
    int row_of(const std::string& key) const {
        const auto& rows = store->filtered_models;
        auto it = std::find(rows.begin(), rows.end(), key);
        return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
    }
    // Reads the tick mark in column 0. A model without a row gives "?", which equals neither mark,
    // so a comparison fails with a readable value instead of a null item being dereferenced.
    std::string sel(const std::string& key) const {
        const int row = row_of(key);
        return row < 0 ? "?" : store->tabela->item(row, 0)->text().toStdString();
    }
    // Sends just the mouse release, at the centre of the cell in viewport coordinates. Column 0
    // toggles the tick, while the other columns select the row and ask for its preview. The
    // assertion leaves this helper only; the calling test carries on after a missing row.
    void click(const std::string& key, int column) {
        const int row = row_of(key);
        ASSERT_GE(row, 0) << key;
        const QRect cell = store->tabela->visualRect(store->tabela->model()->index(row, column));
        QTest::mouseRelease(store->tabela->viewport(), Qt::LeftButton, {}, cell.center());
    }

    test_support::R2Fake fake{"acc", "bkt", "tok", 1000};
    std::mutex mutex;
    std::vector<Json> listing;
    // Milliseconds to hold back the image answer, by model key. Written by the test and read by
    // the handler, both under `mutex`.
    std::map<std::string, int> image_delay_ms;
    // Counts every request that reaches the server: lists, images and packages. Atomic because the
    // handler increments it while the test reads it.
    std::atomic<int> requests{0};
    // Counts package requests alone, including those that end in an error, because it is
    // incremented before the package is built.
    std::atomic<int> downloads{0};
    // Answers three kinds of request: the exact prefix returns the list, a path ending in "image"
    // under a model returns its picture, and whatever else follows the prefix is treated as a
    // package download.
    test_support::LoopbackHttpServer hosted{[this](const test_support::RawRequest& r) {
        ++requests;
        const std::string path = r.path();
        const std::string prefix = "/api/desktop/models";
        if (path == prefix) {
            std::lock_guard lock(mutex);
            Json models = Json::array();
            for (const auto& m : listing) models.push_back(m);
            return test_support::RawReply{200, Json{{"models", models}}.dump()};
        }
        // For /api/desktop/models/Lenta/image, `rest` is "Lenta/image", `key` is "Lenta" and
        // `what` is "image". The min keeps substr within range when the path is shorter than the
        // prefix. Without a second slash, find gives npos and npos + 1 wraps to 0, so `key` and
        // `what` both become the whole rest.
        const std::string rest = path.substr(std::min(path.size(), prefix.size() + 1));
        const std::string key = rest.substr(0, rest.find('/'));
        const std::string what = rest.substr(rest.find('/') + 1);
        auto r2 = ms::_get_r2();
        if (!r2) return test_support::RawReply{500, R"({"error": "R2 nao configurado"})"};
        if (what == "image") {
            int delay = 0;
            {
                // The delay is copied under the lock and slept outside it, so a slow image does
                // not hold up list requests or the test itself. A key with no configured delay
                // gets 0 from the map.
                std::lock_guard lock(mutex);
                delay = image_delay_ms[key];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            auto image = ms::read_catalogue_image(*r2, key);
            if (image.outcome != ms::CatalogueImage::Outcome::Found)
                return test_support::RawReply{404, R"({"error": "Imagem não encontrada"})"};
            return test_support::RawReply{200, image.bytes, "image/png"};
        }
        ++downloads;
        auto package = ms::build_model_package(key, *r2);
        if (package.status != 200) return test_support::RawReply{package.status, Json{{"error", package.error}}.dump()};
        return test_support::RawReply{200, package.zip, "application/zip"};
    }};
    // A QPointer turns null by itself when the window is destroyed, which lets TearDown and the
    // closing test ask whether it still exists.
    QPointer<ModelStoreWindow> store;
};

// "Nuvem" exists only in storage and "Local1" only on disk, so their opening ticks show that
// installation alone decides the initial state.
TEST_F(ModelStoreWindowTest, InstalledModelsOpenTickedAndTicksDriveTheInstallButton) {
    catalogue("Nuvem", {{"nome", "Da nuvem"}, {"descricao", "Um modelo"}});
    installed("Local1", {{"nome", "Instalado"}});
    abrir_janela();
    open_store();
    EXPECT_EQ(store->windowTitle(), "Central de Modelos (PDF)");
    EXPECT_GE(store->width(), 720);
    EXPECT_EQ(sel("Nuvem"), "☐");
    EXPECT_EQ(sel("Local1"), "☑");
    EXPECT_EQ(sel("Descida"), "☑") << "a shipped model counts as installed";
    EXPECT_FALSE(store->baixar->isEnabled()) << "installed ticks alone do not enable the install";
    EXPECT_EQ(status_text(store), std::to_string(store->filtered_models.size()) + " modelo(s) disponível(is).");
    EXPECT_FALSE(store->carregando->isVisible());

    click("Nuvem", 0);
    EXPECT_EQ(sel("Nuvem"), "☑");
    EXPECT_TRUE(store->baixar->isEnabled());
    // The count covers every tick, so the installed models ticked at opening are included along
    // with "Nuvem".
    EXPECT_EQ(status_text(store), std::to_string(store->checked.size()) + " modelo(s) selecionado(s) para integrar.");
    // The key acts on the current row, which the previous click left on "Nuvem".
    QTest::keyClick(store->tabela, Qt::Key_Space);
    EXPECT_EQ(sel("Nuvem"), "☐") << "space toggles the focused row";
    click("Nuvem", 1);
    EXPECT_EQ(sel("Nuvem"), "☐") << "a click outside 'Sel' only selects";
    EXPECT_EQ(store->tabela->currentRow(), row_of("Nuvem"));
}

TEST_F(ModelStoreWindowTest, TheFilterMatchesNameTypeAndDescriptionAndCutsLongDescriptions) {
    // The two spaces sit at positions 47 and 48, just where the description is cut. The expected
    // cell is 47 letters and the ellipsis, so spaces left at the cut are removed before the
    // ellipsis is added. A text of exactly 50 characters, checked below, stays whole.
    const std::string longa = std::string(47, 'a') + "  " + std::string(11, 'b');  // 60 characters
    catalogue("Roteiro", {{"nome", "Roteiro"}, {"tipo", "script"}, {"descricao", longa}});
    catalogue("Ficha", {{"nome", "Ficha"}, {"descricao", "para o curral da ficha"}});
    abrir_janela();
    open_store();
    EXPECT_EQ(store->tabela->item(row_of("Roteiro"), 2)->text().toStdString(), std::string(47, 'a') + "…");
    EXPECT_EQ(ui::descricao_curta("curta"), "curta");
    EXPECT_EQ(ui::descricao_curta(std::string(50, 'x')), std::string(50, 'x'));

    // The shipped models are script models too: a search for "script" shows them beside the store's.
    store->busca->setText("  SCRIPT ");
    // The search text is trimmed and compared without regard to case, so "  SCRIPT " finds the
    // type "script". Filtering happens inside setText, so the result is read without waiting. It
    // is copied because the next search replaces it.
    const auto rows = store->filtered_models;
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Roteiro"), rows.end());
    EXPECT_EQ(std::find(rows.begin(), rows.end(), "Ficha"), rows.end());
    for (const auto& m : store->models)
        if (std::find(rows.begin(), rows.end(), m.value("folder", "")) != rows.end()) {
            EXPECT_EQ(m["tipo"], "script");
        }
    EXPECT_EQ(status_text(store), std::to_string(rows.size()) + " modelo(s) encontrado(s) na busca.");

    // The phrase occurs only in the description "para o curral da ficha"; neither the name nor the
    // folder contains it.
    store->busca->setText("O CURRAL DA FICHA");
    EXPECT_EQ(store->filtered_models, std::vector<std::string>{"Ficha"}) << "the description matches too";
    store->busca->setText("nada disso");
    EXPECT_TRUE(store->filtered_models.empty());
    EXPECT_EQ(status_text(store), "Nenhum modelo encontrado para a busca.");
}

TEST_F(ModelStoreWindowTest, OnlyTheLatestPreviewIsShownAndALocalImageNeedsNoSpinner) {
    // The two pictures differ in size, 30x20 and 60x40, so the size of the shown pixmap tells
    // which answer won.
    catalogue("Lenta", {{"nome", "Lenta"}, {"imagem", "fundo.png"}}, {{"fundo.png", png(30, 20, Qt::red)}});
    catalogue("Rapida", {{"nome", "Rápida"}, {"imagem", "fundo.png"}}, {{"fundo.png", png(60, 40, Qt::green)}});
    catalogue("SemImagem", {{"nome", "Sem imagem"}});
    installed("Local1", {{"nome", "Instalado"}, {"imagem", "f.png"}}, {{"f.png", png(800, 1000)}});
    {
        std::lock_guard lock(mutex);
        image_delay_ms["Lenta"] = 500;
    }
    abrir_janela();
    open_store();
    EXPECT_EQ(store->preview->text().toStdString(), "Selecione um modelo\npara ver a imagem");
    EXPECT_FALSE(store->zoom->isVisible());

    click("Lenta", 1);
    EXPECT_TRUE(store->carregando_imagem->isVisible());
    click("Rapida", 1);
    QTRY_VERIFY(!store->preview->pixmap().isNull());
    EXPECT_EQ(store->preview->pixmap().size(), QSize(60, 40));
    // Longer than the 500 ms delay of "Lenta", so its answer has had time to arrive and could have
    // replaced the newer picture.
    QTest::qWait(800);
    EXPECT_EQ(store->preview->pixmap().size(), QSize(60, 40)) << "the late first answer is dropped";
    EXPECT_TRUE(store->zoom->isVisible());
    EXPECT_FALSE(store->carregando_imagem->isVisible());

    click("SemImagem", 1);
    QTRY_VERIFY(store->preview->text() == "Imagem não encontrada\npara este modelo");
    EXPECT_FALSE(store->zoom->isVisible());

    // Taken after the previous preview has been answered, so no earlier request can change the
    // counter during the comparison.
    const int before = requests;
    click("Local1", 1);
    EXPECT_FALSE(store->carregando_imagem->isVisible()) << "an installed image shows no spinner";
    QTRY_VERIFY(!store->preview->pixmap().isNull());
    // The 800x1000 picture is halved in both directions and keeps its proportions. The 60x40 one
    // above was shown at its own size, so small pictures are not enlarged.
    EXPECT_EQ(store->preview->pixmap().size(), QSize(400, 500)) << "scaled by the smaller ratio";
    EXPECT_EQ(requests, before) << "an installed image needs no network";

    store->ampliar();
    auto* zoomed = store->findChild<QDialog*>("ampliar_janela");
    ASSERT_TRUE(zoomed);
    EXPECT_EQ(zoomed->windowTitle(), "Ampliar imagem");
}

TEST_F(ModelStoreWindowTest, ABatchWithFailuresReportsTheFirstOnesInOneBox) {
    catalogue("Bom", {{"nome", "Bom"}, {"imagem", "fundo.png"}}, {{"fundo.png", png(10, 10)}});
    // "A" and "B" are listed but have no modelo.json in storage, so building their packages fails.
    // "Bom" is placed between them to show that the batch continues after a failure.
    listed({{"nome", "A"}}, "A");
    listed({{"nome", "B"}}, "B");
    abrir_janela();
    open_store();
    for (const char* key : {"A", "Bom", "B"}) click(key, 0);
    // Must exist before the click: it answers the message box that ends the batch and records its
    // title and text in `caixas`.
    gui_test::Respostas respostas(QMessageBox::Ok);
    store->baixar->click();
    // The progress notification is present as soon as the click returns, while the batch still
    // runs in the background.
    ASSERT_TRUE(store->progresso);
    EXPECT_EQ(store->progresso->windowTitle(), "Baixar e Integrar");
    QTRY_VERIFY_WITH_TIMEOUT(!respostas.caixas.empty(), 20000);
    EXPECT_EQ(respostas.caixas[0].titulo, "Erro ao integrar");
    EXPECT_EQ(respostas.caixas[0].texto,
              "2 modelo(s) falharam: A: modelo.json nao encontrado para 'A'; B: modelo.json nao encontrado para 'B'");
    // The number of successes is left open because the ticked shipped models are part of the batch
    // too.
    EXPECT_NE(status_text(store).find(" integrado(s), 2 falha(s)."), std::string::npos) << status_text(store);
    EXPECT_TRUE(fs::exists(models() / "Bom" / "fundo.png"));
    EXPECT_FALSE(fs::exists(models() / "A"));
    EXPECT_EQ(sel("Bom"), "☑") << "the installed one is ticked after the batch";
    EXPECT_EQ(sel("A"), "☐");
    EXPECT_TRUE(store->atualizar->isEnabled());
    EXPECT_FALSE(store->progresso) << "the notification closes";
}

TEST_F(ModelStoreWindowTest, ABatchOfInstalledModelsNeedsNoNetwork) {
    installed("Local1", {{"nome", "Instalado"}});
    abrir_janela();
    open_store();
    // The two clicks untick and retick the model. The ticked set ends as it began, but the install
    // button, disabled while the ticks are untouched, becomes enabled.
    click("Local1", 0);
    click("Local1", 0);
    ASSERT_TRUE(store->baixar->isEnabled());
    // Package downloads are compared, not all requests, since only those would mean that an
    // installed model was fetched again.
    const int before = downloads;
    const std::size_t count = store->checked.size();
    gui_test::Respostas respostas(QMessageBox::Ok);
    store->baixar->click();
    QTRY_VERIFY_WITH_TIMEOUT(!respostas.caixas.empty(), 20000);
    EXPECT_EQ(respostas.caixas[0].titulo, "Integrado");
    EXPECT_EQ(respostas.caixas[0].texto, std::to_string(count) +
                                             " modelo(s) já estavam integrados localmente.\nNenhum download de rede "
                                             "foi necessário.");
    EXPECT_EQ(status_text(store), std::to_string(count) + " modelo(s) já estavam integrados.");
    EXPECT_EQ(downloads, before);
}

TEST_F(ModelStoreWindowTest, ANewModelIsReportedBesideTheOnesAlreadyInstalled) {
    catalogue("Bom", {{"nome", "Bom"}, {"imagem", "fundo.png"}}, {{"fundo.png", png(10, 10)}});
    abrir_janela();
    open_store();
    click("Bom", 0);
    // Every tick except the one just added for "Bom" belongs to an installed model. With three of
    // those, `already` is 3 and `n` is "4", and the box reports 4 integrated, 3 of them already
    // there.
    const std::size_t already = store->checked.size() - 1;
    gui_test::Respostas respostas(QMessageBox::Ok);
    store->baixar->click();
    QTRY_VERIFY_WITH_TIMEOUT(!respostas.caixas.empty(), 20000);
    const std::string n = std::to_string(already + 1);
    EXPECT_EQ(respostas.caixas[0].titulo, "Integrado");
    EXPECT_EQ(respostas.caixas[0].texto, n + " modelo(s) integrado(s) com sucesso (" + std::to_string(already) +
                                             " já estavam integrados).\nVá em OPÇÕES → BOTÕES DE ATALHO, marque e "
                                             "salve para exibi-lo na tela inicial.");
    EXPECT_EQ(status_text(store), n + " modelo(s) integrado(s).");
    // Installing also registers a template, filed under the model's "nome".
    EXPECT_TRUE(template_manager::load_templates().contains("Bom"));
}

TEST_F(ModelStoreWindowTest, MeusModelosDeletesTheFolderItsTemplateAndItsShortcut) {
    installed("Meu", {{"nome", "Meu Modelo"}, {"imagem", "f.png"}}, {{"f.png", png(10, 10)}});
    const fs::path outside = env.root() / "fora";
    // A folder outside the models folder with its own modelo.json, so the link to it is listed as
    // an installed model and can be deleted like one.
    write_file(outside / "modelo.json", "{}");
    abrir_janela();
    fs::create_directory_symlink(outside, models() / "Ligado");
    // "Meu" is neither in storage nor in the server's list, so this succeeds from the local copy.
    // It is called to register the template, filed under "Meu Modelo" and not under the folder
    // name.
    ASSERT_TRUE(ms::download_model("Meu").ok);
    ASSERT_TRUE(template_manager::load_templates().contains("Meu Modelo"));
    // The shortcut file names models by folder. The bar is rebuilt after writing it, so the button
    // exists before the deletion that must remove it.
    write_file(env.app_dir() / "atalhos_modelos.json", R"(["Meu"])");
    ui::montar_atalhos_modelos(*w);
    ASSERT_TRUE(w->frame_atalhos_modelos->findChild<QPushButton*>("atalho_Meu"));
    open_store();

    QPointer<QDialog> dlg = store->abrir_meus_modelos();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->windowTitle(), "Meus Modelos Baixados");
    auto* table = dlg->findChild<QTableWidget*>("tabela_instalados");
    auto* line = dlg->findChild<QLabel*>("status_instalados");
    // Column 0 holds folder names, which is why the deletions below look for "Meu" and not "Meu
    // Modelo".
    std::vector<std::string> names;
    for (int r = 0; r < table->rowCount(); ++r) names.push_back(table->item(r, 0)->text().toStdString());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(line->text().toStdString(), std::to_string(names.size()) + " modelo(s) instalado(s).");

    gui_test::Respostas respostas(QMessageBox::Yes);
    for (const std::string key : {"Ligado", "Meu"}) {
        // The row is looked up anew for each model because a deletion shifts the rows below it;
        // `names` is refilled at the end of each round for that reason. A missing name gives
        // names.size(), equal to the row count, and the assertion below stops the test.
        const int row = static_cast<int>(std::find(names.begin(), names.end(), key) - names.begin());
        ASSERT_LT(row, table->rowCount()) << key;
        table->selectRow(row);
        table->setCurrentCell(row, 0);
        dlg->findChild<QPushButton*>("excluir_modelo")->click();
        QTRY_VERIFY(line->text().toStdString() == "'" + key + "' excluído.");
        names.clear();
        for (int r = 0; r < table->rowCount(); ++r) names.push_back(table->item(r, 0)->text().toStdString());
    }
    EXPECT_EQ(respostas.caixas.size(), 2u);
    EXPECT_EQ(respostas.caixas[1].texto,
              "Excluir o modelo 'Meu' do computador?\nEle poderá ser baixado novamente da Central de Modelos.");
    EXPECT_FALSE(fs::exists(models() / "Meu"));
    // symlink_status examines the link itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "Ligado")));
    EXPECT_TRUE(fs::exists(outside / "modelo.json")) << "a link is removed, never followed";
    EXPECT_FALSE(template_manager::load_templates().contains("Meu Modelo"));
    EXPECT_FALSE(w->frame_atalhos_modelos->findChild<QPushButton*>("atalho_Meu")) << "the shortcuts are rebuilt";
}

TEST_F(ModelStoreWindowTest, ResultsArrivingAfterTheWindowClosedAreDropped) {
    catalogue("Lenta", {{"nome", "Lenta"}, {"imagem", "fundo.png"}}, {{"fundo.png", png(30, 20)}});
    {
        std::lock_guard lock(mutex);
        // Keeps the image request unanswered while the window is closed below.
        image_delay_ms["Lenta"] = 300;
    }
    abrir_janela();
    open_store();
    click("Lenta", 1);
    // Starts a second load beside the pending preview, so both kinds of result are outstanding
    // when the window closes.
    store->carregar();
    store->close();
    // Closing must destroy the window, not just hide it. The worker count is static, so it can
    // still be read afterwards.
    QTRY_VERIFY(!store);
    QTRY_VERIFY_WITH_TIMEOUT(ModelStoreWindow::workers_running() == 0, 20000);
    QTest::qWait(200);  // the posted results run (and drop) on the UI thread
    // There is no state left to compare: the test passes if the late results touch nothing of the
    // destroyed window.
    SUCCEED();
}

// Three models and a preview; the picture is saved where TAVERNIL_SCREENSHOT_DIR
// names (nothing is written without it).
TEST_F(ModelStoreWindowTest, AStoreWithThreeModelsAndAPreview) {
    // The metadata names no "imagem", yet the preview is expected: the picture is found from the
    // fundo.png in storage.
    catalogue("Ficha", {{"nome", "Ficha do Curral"}, {"descricao", "Ficha de conferência dos currais do dia"}},
              {{"fundo.png", png(300, 420, QColor("#90caf9"))}});
    catalogue("Roteiro", {{"nome", "Roteiro de Descida"},
                          {"tipo", "script"},
                          {"descricao", "Ordem de abate por cidade, com as observações do dia e totais"}});
    catalogue("Resumo", {{"nome", "Resumo Diário"}, {"descricao", "Resumo dos lotes"}});
    abrir();
    // Opening the main window may already have installed the shipped models, so the folder is
    // emptied before the store lists it. The count of three below depends on this.
    fs::remove_all(models());  // only the store's three models
    open_store();
    ASSERT_EQ(store->filtered_models.size(), 3u);
    click("Roteiro", 0);
    click("Ficha", 1);
    QTRY_VERIFY(!store->preview->pixmap().isNull());
    EXPECT_EQ(store->preview->pixmap().size(), QSize(300, 420));
    // An unset variable and an empty one both skip the saving.
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"); dir && *dir) {
        EXPECT_TRUE(store->grab().save(QString::fromUtf8(dir) + "/central_modelos.png"));
    }
}

TEST(ModelStoreSpinner, ColoursBetweenTwoColours) {
    // Halfway between 0 and 255 is 127.5, and the fraction is dropped: 127 is 7f.
    EXPECT_EQ(ui::cor_intermediaria("#000000", "#ffffff", 0.5), "#7f7f7f");
    EXPECT_EQ(ui::cor_intermediaria("#c5cae9", "#1a237e", 1.0), "#1a237e");
    // -3 is raised to 0, which gives the first colour unchanged.
    EXPECT_EQ(ui::cor_intermediaria("#c5cae9", "#1a237e", -3), "#c5cae9") << "t is clamped";
    EXPECT_EQ(ui::cor_intermediaria("azul", "#1a237e", 0.2), "#1a237e") << "unreadable: the second colour";

    // Declared before the spinner so that it is destroyed after it; a parent destroyed first would
    // try to delete a child that lives on the stack.
    QWidget host;
    ui::Spinner spinner(&host);
    EXPECT_EQ(spinner.size(), QSize(44, 44));
    spinner.start();
    QTest::qWait(120);
    spinner.stop();
    // Read after stop, so the value is final and can be compared again after another wait in which
    // a running spinner would have turned.
    const int angle = spinner.angle();
    EXPECT_GT(angle, 0);
    EXPECT_EQ(angle % 18, 0) << "18 degrees a step";
    QTest::qWait(80);
    EXPECT_EQ(spinner.angle(), angle) << "a stopped spinner keeps still";
}

}  // namespace
