// The window "Carros Fechados - Ferros" on the offscreen platform, on a
// temporary program folder: the list per species, adding and removing closed
// brands, the conversion of older files and the uploads after every write.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <memory>

#include "core/config/config.hpp"
#include "gui/modal_support.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/ferros_management.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

using gui_test::Aviso;
using gui_test::quando_aparecer;
using gui_test::responder_aviso;

namespace {

// The optional is dereferenced unchecked, so the text must be valid JSON. Comparing parsed values
// keeps spacing and key layout out of the assertions.
Json parse(const std::string& t) { return *json_utils::parse(t); }

// A test calls abrir first: it sets dlg and lista, which the other helpers use without checking.
class CarrosFechadosTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        criar();
        cloud_link_calls::clear();  // only the calls of the test itself count
    }

    fs::path arquivo() const { return env.app_dir() / "ferros_fechados_principal.json"; }
    // With nullopt no file is written and the window opens on a folder without one. A failed
    // ASSERT here leaves this helper, not the calling test.
    void abrir(const std::optional<std::string>& conteudo) {
        // The file has to be in place before the window opens, as the first listing comes from it.
        if (conteudo) write_file(arquivo(), *conteudo);
        dlg = abrir_carros_fechados_ferros(*w);
        ASSERT_TRUE(dlg);
        lista = dlg->findChild<QTreeWidget*>("lista_ferros_fechados");
        ASSERT_TRUE(lista);
    }
    QStringList linhas() {
        QStringList l;
        for (int i = 0; i < lista->topLevelItemCount(); ++i) l << lista->topLevelItem(i)->text(0);
        return l;
    }
    void especie(const char* nome) {
        auto* r = dlg->findChild<QRadioButton*>(QString("especie_") + nome);
        ASSERT_TRUE(r) << nome;
        r->click();
    }
    // The answers are registered before the click because the tests read *a as soon as this
    // returns; both boxes must come and go while the click is handled.
    void adicionar(const QString& ferro, Aviso* a) {
        // The brand is captured by value, since the lambda runs later, when the input box shows.
        quando_aparecer<QInputDialog>([ferro](QInputDialog* d) {
            d->setTextValue(ferro);
            d->accept();
        });
        responder_aviso(a);
        dlg->findChild<QPushButton*>("btn_adicionar_fechado")->click();
    }
    // Pass confirmar = false when the click leads straight to a warning; otherwise the Yes meant
    // for the question would be waiting for a box that does not come.
    void remover(int linha, Aviso* a, bool confirmar = true) {
        lista->setCurrentItem(lista->topLevelItem(linha));
        Aviso pergunta;
        if (confirmar) responder_aviso(&pergunta, QMessageBox::Yes);
        responder_aviso(a);
        dlg->findChild<QPushButton*>("btn_remover_fechado")->click();
    }
    // Counts both upload calls recorded since SetUp or the start of the test, so the figure is
    // cumulative: one write adds 2.
    int envios() {
        int n = 0;
        for (const auto& c : cloud_link_calls::recorded())
            n += c == "enviar_ferros_fechados_para_servidor_async" || c == "enviar_ambas_especies_async";
        return n;
    }

    // Becomes null by itself if the dialog is destroyed; lista is a plain pointer to a child of it
    // and is valid only as long as the dialog lives.
    QPointer<QDialog> dlg;
    QTreeWidget* lista = nullptr;
};

}  // namespace

TEST_F(CarrosFechadosTest, ListsOlderShapesPerSpecies) {
    abrir(R"(["745", {"ferro": "12"}, {"ferro": "9", "especie": "SUINO"}])");
    EXPECT_EQ(dlg->windowTitle(), "Carros Fechados - Ferros");
    EXPECT_EQ(lista->headerItem()->text(0), "Ferros Fechados");
    // A bare string and an object without "especie" both count as Bovino.
    EXPECT_EQ(linhas(), QStringList({"Ferro 745 (Bovino)", "Ferro 12 (Bovino)"}));
    especie("Suíno");
    // The row shows the spelling stored in the file, while the filter matches "SUINO" with the
    // button's "Suíno".
    EXPECT_EQ(linhas(), QStringList({"Ferro 9 (SUINO)"}));
    EXPECT_EQ(carros_fechados_especie(*w), "Suíno");
    EXPECT_EQ(envios(), 0) << "reading writes nothing";
}

TEST_F(CarrosFechadosTest, MissingFileAndEmptySpeciesShowExplanatoryRows) {
    abrir(std::nullopt);
    EXPECT_EQ(linhas(), QStringList({"Nenhum ferro fechado encontrado."}));
    write_file(arquivo(), R"([{"ferro": "1", "especie": "Bovino"}])");
    // The file appeared after the window was opened, so the new text also proves that changing
    // species reads it again.
    especie("Suíno");
    EXPECT_EQ(linhas(), QStringList({"Nenhum ferro fechado encontrado para esta espécie."}));

    // Removing the explanatory row warns and writes nothing.
    const std::string antes = read_file(arquivo());
    Aviso a;
    remover(0, &a, false);
    EXPECT_EQ(a.titulo, "Aviso");
    EXPECT_EQ(a.texto, "Ferro inválido selecionado.");
    EXPECT_EQ(read_file(arquivo()), antes);
    EXPECT_EQ(envios(), 0);

    // Clearing the selection leaves the current item set, so both are reset before the click.
    lista->clearSelection();
    lista->setCurrentItem(nullptr);
    responder_aviso(&a);
    dlg->findChild<QPushButton*>("btn_remover_fechado")->click();
    EXPECT_EQ(a.texto, "Por favor, selecione um ferro para remover.");
}

TEST_F(CarrosFechadosTest, AddingAnExistingPairSaysSoAndEveryWriteUploads) {
    abrir(R"([{"ferro": "745", "especie": "SUINO"}])");
    especie("Suíno");
    Aviso a;
    adicionar("745", &a);
    EXPECT_EQ(a.titulo, "Info");
    EXPECT_EQ(a.texto, "Ferro 745 já existe para Suíno.");
    EXPECT_EQ(parse(read_file(arquivo())), parse(R"([{"ferro": "745", "especie": "SUINO"}])"));
    // The duplicate adds no entry, yet both uploads are still recorded.
    EXPECT_EQ(envios(), 2) << "the file and the full push";

    adicionar(" 12 ", &a);
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_EQ(a.texto, "Ferro 12 adicionado para Suíno.");
    // The typed spaces are trimmed, the new pair goes to the end with the accented name, and the
    // older entry keeps its "SUINO".
    EXPECT_EQ(linhas(), QStringList({"Ferro 745 (SUINO)", "Ferro 12 (Suíno)"}));
    EXPECT_EQ(envios(), 4);
}

TEST_F(CarrosFechadosTest, RemovingOneSpeciesKeepsTheOtherAndConvertsTheFile) {
    abrir(R"(["745", {"ferro": "745", "especie": "Suíno"}, {"ferro": "745"}])");
    Aviso a;
    // One removal takes out both Bovino forms of 745, the bare string and the object without
    // species; the Suíno entry stays.
    remover(0, &a);
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_EQ(a.texto, "Ferro 745 removido.");
    EXPECT_EQ(parse(read_file(arquivo())), parse(R"([{"ferro": "745", "especie": "Suíno"}])"));
    EXPECT_EQ(linhas(), QStringList({"Nenhum ferro fechado encontrado para esta espécie."}));
    EXPECT_EQ(envios(), 2);

    // A cancelled question and a cancelled input change nothing.
    especie("Suíno");
    lista->setCurrentItem(lista->topLevelItem(0));
    responder_aviso(&a, QMessageBox::No);
    dlg->findChild<QPushButton*>("btn_remover_fechado")->click();
    quando_aparecer<QInputDialog>([](QInputDialog* d) { d->reject(); });
    dlg->findChild<QPushButton*>("btn_adicionar_fechado")->click();
    // Still the 2 of the removal above: neither refusal reached a write.
    EXPECT_EQ(envios(), 2);
}

TEST_F(CarrosFechadosTest, AnUnreadableFileShowsTheErrorRow) {
    abrir("{quebrado");
    ASSERT_EQ(lista->topLevelItemCount(), 1);
    EXPECT_TRUE(linhas().front().startsWith("Erro ao carregar dados: ")) << linhas().front().toStdString();
    Aviso a;
    adicionar("5", &a);
    EXPECT_EQ(a.titulo, "Erro");
    EXPECT_TRUE(QString::fromStdString(a.texto).startsWith("Erro ao salvar: "));
    // Adding must fail rather than replace a file it could not parse, or the damaged content would
    // be lost.
    EXPECT_EQ(read_file(arquivo()), "{quebrado");
}
