// Occurrence photos: the hosted server's listing brought into the local folder
// (a loopback fake), only real photos of sane names and sizes, cut downloads
// fetched again, cleared names skipped; and the corral-sheet photo picker.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "support/http_fake.hpp"
#include "support/test_env.hpp"
#include "ui/documents/rh_fotos_fichas.hpp"
#include "ui/documents/rh_ocorrencias.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

// Encodes a one-colour picture in memory, which gives the tests bytes that really decode without
// needing sample files. The fill is needed because a new QImage of a given size starts with
// undefined pixels.
std::string jpeg(int w, int h, QColor cor) {
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(cor);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPG");
    return bytes.toStdString();
}

// Plays the routes of the photo sync: the full listing, one brand's listing and the photo bytes. A
// test fills the maps first and then runs the sync, and the handler looks them up at each request.
// The handler captures this, which stays valid because the atomic member keeps the struct from
// being copied or moved.
struct Servidor {
    std::map<std::string, std::string> fotos;  // "folder/name" -> bytes
    Json listagem = Json::object();
    std::atomic<int> cortar{0};  // how many photo answers to cut in half
    // Declared last so that it is destroyed first: the handler reads the members above and must
    // stop before they go away.
    std::unique_ptr<HttpFake> fake;
    Servidor() {
        fake = std::make_unique<HttpFake>([this](const FakeRequest& r) -> FakeReply {
            if (r.path == "/api/ocorrencia/todas") return {200, Json{{"ocorrencias", listagem}}.dump()};
            if (r.path == "/api/ocorrencia/fotos") {
                // A brand that is not in the listing gets an empty list with status 200, not an
                // error. The query has to carry "ferro", because at() throws without it.
                auto it = listagem.find(r.query.at("ferro"));
                return {200, Json{{"fotos", it == listagem.end() ? Json::array() : *it}}.dump()};
            }
            const std::string prefix = "/api/ocorrencia/foto/";
            // rfind with position 0 tests for a leading prefix. What follows is the key into
            // fotos: "/api/ocorrencia/foto/745/a.jpg" gives "745/a.jpg".
            if (r.path.rfind(prefix, 0) == 0) {
                auto it = fotos.find(r.path.substr(prefix.size()));
                if (it == fotos.end()) return {404, "{}"};
                FakeReply rep{200, it->second, "image/jpeg"};
                // The counter goes down with each photo served, so cortar = 1 spoils the next
                // photo and the one after it arrives whole. A body of 1000 bytes is cut after 500.
                if (cortar > 0) {
                    --cortar;
                    rep.cut_after = static_cast<long>(it->second.size() / 2);
                }
                return rep;
            }
            return {404, "{}"};
        });
    }
};

class OcorrenciasTest : public gui_test::JanelaFixture {
protected:
    OcorrenciasContexto ctx(Servidor& s) {
        OcorrenciasContexto c;
        c.dir = env.app_dir() / "OCORRENCIAS";
        c.base = s.fake->base();
        // The ignored names are read when the context is made, so a test has to write
        // ocorrencias_ignoradas.json before it calls ctx().
        c.ignoradas = ler_ocorrencias_ignoradas();
        return c;
    }
};

TEST_F(OcorrenciasTest, OnlySanePhotosAreDownloadedAndNothingEscapesTheFolder) {
    Servidor s;
    s.fotos["745/b.jpg"] = jpeg(40, 30, Qt::red);
    s.fotos["745/x.exe"] = "MZ";
    // The name is acceptable and the body is 30 * 1024 * 1024 = 31,457,280 bytes, so it can be
    // refused just for what it carries.
    s.fotos["745/big.jpg"] = std::string(30u * 1024 * 1024, 'x');
    s.fotos["745/falsa.jpg"] = "isto não é uma foto";
    // The fake really serves this one. A client that joined the listed folder ".." to its own
    // would write fora.jpg into the application folder, which is checked below.
    s.fotos["../fora.jpg"] = jpeg(10, 10, Qt::blue);
    s.fotos["745/ignorada.jpg"] = jpeg(10, 10, Qt::green);
    // The listing says "a/b.jpg" while the fake holds "745/b.jpg": the one download that counts
    // works because the client keeps just the last part of the name. The entry for "746" is a
    // string where a list belongs and must be skipped without ending the run.
    s.listagem = {{"745", {"a/b.jpg", "x.exe", "big.jpg", "falsa.jpg", "ignorada.jpg"}},
                  {"..", {"fora.jpg"}},
                  {"a/b", {"b.jpg"}},
                  {"746", "não é lista"}};
    write_file(env.app_dir() / "ocorrencias_ignoradas.json", R"(["745/ignorada.jpg"])");
    const auto c = ctx(s);
    EXPECT_EQ(pull_todas_ocorrencias(c), 1);
    EXPECT_TRUE(fs::exists(c.dir / "745" / "b.jpg"));
    for (const char* n : {"x.exe", "big.jpg", "falsa.jpg", "ignorada.jpg"})
        EXPECT_FALSE(fs::exists(c.dir / "745" / n)) << n;
    EXPECT_FALSE(fs::exists(env.app_dir() / "fora.jpg"));
    EXPECT_FALSE(fs::exists(c.dir / "a"));
    EXPECT_TRUE(temporaries_in(c.dir / "745").empty());
}

TEST_F(OcorrenciasTest, ACutDownloadLeavesNoFileAndTheNextRunCompletesIt) {
    Servidor s;
    s.fotos["745/a.jpg"] = jpeg(200, 200, Qt::red);
    s.listagem = {{"745", {"a.jpg"}}};
    s.cortar = 1;
    const auto c = ctx(s);
    // A short body counts as no download and leaves nothing under the final name. This matters
    // because an existing file is not requested again, so a half photo would stay for good.
    EXPECT_EQ(_pull_ocorrencias_ferro(c, "745"), 0);
    EXPECT_FALSE(fs::exists(c.dir / "745" / "a.jpg"));
    EXPECT_TRUE(temporaries_in(c.dir / "745").empty());
    EXPECT_EQ(_pull_ocorrencias_ferro(c, "745"), 1);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary bodies.
    EXPECT_TRUE(read_file(c.dir / "745" / "a.jpg") == s.fotos["745/a.jpg"]);
    EXPECT_EQ(_pull_ocorrencias_ferro(c, "745"), 0) << "já existe: nada é pedido de novo";
}

TEST_F(OcorrenciasTest, PickerListsEveryPhotoAndThumbnailsTheOnesThatDecode) {
    Servidor s;
    env.set("SERVER_URL", s.fake->base());
    database::reload_values();
    abrir();
    const fs::path pasta = w->_ocorrencias_dir / "745";
    fs::create_directories(pasta);
    // One photo is wide and the other tall, so the width limit and the height limit of the
    // thumbnails are both exercised.
    write_file(pasta / "1.jpg", jpeg(300, 150, Qt::red));
    write_file(pasta / "2.jpg", jpeg(80, 160, Qt::blue));
    write_file(pasta / "3.jpg", "quebrada");
    // The key "745.0" leads to the folder "745". The broken file is listed too, as listing does
    // not depend on decoding.
    EXPECT_EQ(_listar_fotos_ocorrencia(*w, "745.0").size(), 3u);
    // A key holding a photo that was deleted since: only the existing one is ticked.
    w->imagens_fichas_curral["745"] = Json::array({(pasta / "2.jpg").string(), (pasta / "sumiu.jpg").string()});

    bool depois = false;
    _maybe_attach_images(*w, "745.0", "745", "", "", nullptr, [&] { depois = true; });
    QDialog* picker = nullptr;
    // The picker may appear some time after the call, so the lookup is repeated and the pointer is
    // assigned inside the condition.
    QTRY_VERIFY_WITH_TIMEOUT((picker = w->janela_principal->findChild<QDialog*>("seletor_fotos_ficha")) != nullptr,
                             15000);
    EXPECT_EQ(picker->windowTitle().toStdString(), "Fotos da Ficha - Ferro 745");
    auto caixas = picker->findChildren<QCheckBox*>();
    ASSERT_EQ(caixas.size(), 3);
    // Counts labels that already have a picture, so it can be polled while thumbnails are still
    // arriving. Three photos give two pictures, because "quebrada" does not decode.
    auto miniaturas = [&] {
        int n = 0;
        for (auto* l : picker->findChildren<QLabel*>("miniatura"))
            if (!l->pixmap().isNull()) {
                EXPECT_LE(l->pixmap().width(), MINIATURA_SELETOR_PX);
                EXPECT_LE(l->pixmap().height(), MINIATURA_SELETOR_PX);
                ++n;
            }
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(miniaturas() == 2, 15000);
    EXPECT_FALSE(caixas[0]->isChecked());
    EXPECT_TRUE(caixas[1]->isChecked());
    caixas[0]->setChecked(true);
    for (auto* b : picker->findChildren<QPushButton*>())
        if (b->text() == "SALVAR") b->click();
    EXPECT_TRUE(depois);
    // The stored list is rebuilt from the ticked boxes in picker order. 1.jpg was ticked here,
    // 2.jpg was ticked from before, and sumiu.jpg drops out because it had no box.
    EXPECT_EQ(w->imagens_fichas_curral["745"], Json::array({(pasta / "1.jpg").string(), (pasta / "2.jpg").string()}));
    auto salvo = json_utils::read_file(w->_imagens_fichas_curral_file);
    ASSERT_TRUE(salvo);
    EXPECT_EQ((*salvo)["745"].size(), 2u);
}

TEST_F(OcorrenciasTest, AMapFileThatCannotBeWrittenShowsErroAndKeepsThePicker) {
    abrir();
    const fs::path pasta = w->_ocorrencias_dir / "12";
    write_file(pasta / "a.jpg", jpeg(20, 20, Qt::red));
    fs::create_directories(env.app_dir() / "pasta_no_lugar");
    w->_imagens_fichas_curral_file = env.app_dir() / "pasta_no_lugar";  // a folder: the rename over it fails
    // Opens the picker directly with a given list, which skips the search for photos, so this test
    // needs no server.
    QDialog* picker = _abrir_seletor_fotos_ficha(*w, "12", "Ferro 12", {pasta / "a.jpg"});
    picker->findChildren<QCheckBox*>().front()->setChecked(true);
    gui_test::Respostas respostas(QMessageBox::Ok);
    for (auto* b : picker->findChildren<QPushButton*>())
        if (b->text() == "SALVAR") b->click();
    QApplication::processEvents();
    ASSERT_FALSE(respostas.caixas.empty());
    EXPECT_EQ(respostas.caixas.back().titulo, "Erro");
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(w->imagens_fichas_curral["12"], Json::array({(pasta / "a.jpg").string()})) << "a escolha fica na memória";
}

TEST_F(OcorrenciasTest, ABrandWithoutPhotosShowsSemFotos) {
    Servidor s;
    env.set("SERVER_URL", s.fake->base());
    database::reload_values();
    abrir();
    gui_test::Respostas respostas(QMessageBox::Ok);
    _maybe_attach_images(*w, "999", "");
    // The search for photos may still be running when the call returns, so the box is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!respostas.caixas.empty(), 15000);
    EXPECT_EQ(respostas.caixas.back().titulo, "Sem fotos");
    EXPECT_EQ(respostas.caixas.back().texto,
              "Nenhuma foto registrada para o ferro 999.\n\nRegistre pela opção 'Registrar Ocorrência' no Escritório.");
    EXPECT_EQ(w->janela_principal->findChild<QDialog*>("seletor_fotos_ficha"), nullptr);
}

}  // namespace
