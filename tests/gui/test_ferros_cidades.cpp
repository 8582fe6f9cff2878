// The brand register windows on the offscreen platform, on a temporary program
// folder: "Relação Cidades e Ferros" with its tree and filters, the add, rename
// and move dialogs (their messages and their failed writes), and "Selecionar
// Ferros" with its marks, pending cities, batch move and batch delete.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <memory>
#include <thread>

#include "core/config/config.hpp"
#include "gui/modal_support.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "support/read_only_file.hpp"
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
using gui_test::responder_aviso;

namespace {

// Drives the brand windows as a user would and checks what comes out. A test writes a register
// into the temporary program folder, opens a window, finds its widgets by object name and clicks
// or types. It then compares the message shown, the tree rows, the register on disk, its CSV
// mirror and the recorded upload calls. The answer to a message box is armed before the click that
// raises it, because the box holds that click until it is closed. The fixture for the selection
// window builds on the one for the register window, so its tests can also check that the register
// behind it was refreshed.
Json parse(const std::string& t) { return *json_utils::parse(t); }

class FerrosCidadesTest : public gui_test::JanelaFixture {
protected:
    // After this the register file already exists, which is why the first test can read "[]"
    // without opening a window. A test that needs other contents overwrites the file before it
    // opens the window.
    void SetUp() override {
        JanelaFixture::SetUp();
        criar();
    }

    fs::path registro() const { return env.app_dir() / "ferros_cidade.json"; }
    fs::path espelho() const { return env.app_dir() / "ferros_cidade.csv"; }
    // Reads the disk again at each call, so it shows what was really written and not what a window
    // holds in memory. The file must hold valid JSON.
    Json lido() const { return parse(read_file(registro())); }

    // Hidden dialogs are passed over, since Qt can keep a closed one among the top-level widgets
    // until it is deleted. A null result therefore also serves as the check that a dialog has
    // closed.
    QDialog* janela(const char* nome) {
        for (auto* d : QApplication::topLevelWidgets())
            if (d->objectName() == nome && d->isVisible()) return qobject_cast<QDialog*>(d);
        return nullptr;
    }
    // A missing widget or a null parent is reported by name and comes back as null. It uses
    // EXPECT_ because gtest's ASSERT_ macros cannot be used in a function that returns a value.
    template <class T>
    T* em(QWidget* pai, const char* nome) {
        auto* x = pai ? pai->findChild<T*>(nome) : nullptr;
        EXPECT_TRUE(x) << nome;
        return x;
    }
    QDialog* abrir_registro() {
        abrir_janela_ferros_cidades(*w);
        return janela("janela_ferros_cidades");
    }
    QTreeWidget* arvore(QDialog* j) { return em<QTreeWidget>(j, "arvore_ferros"); }

    // "city: brand brand" per top-level row, the children as shown.
    static std::vector<std::string> linhas(QTreeWidget* t) {
        std::vector<std::string> out;
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            auto* c = t->topLevelItem(i);
            // The colon is added even to a row without children, so a plain message row reads as
            // its text followed by ":".
            std::string l = c->text(0).toStdString() + ":";
            for (int j = 0; j < c->childCount(); ++j) l += " " + c->child(j)->text(0).toStdString();
            out.push_back(l);
        }
        return out;
    }

    // Compares the whole recorded text, with the argument in parentheses, so an upload of another
    // file is not counted.
    int chamadas(const std::string& nome) {
        int n = 0;
        for (const auto& c : cloud_link_calls::recorded()) n += c == nome;
        return n;
    }
};

// The recorded argument is the bare file name, so the text does not depend on the temporary
// folder.
constexpr const char* kEnvioRegistro = "enviar_ferros_cidade_para_servidor_async(ferros_cidade.json)";

}  // namespace

// ---- the window and the add dialog ----

TEST_F(FerrosCidadesTest, FreshStartCreatesAnEmptyRegister) {
    EXPECT_EQ(read_file(registro()), "[]");
    auto* j = abrir_registro();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->windowTitle(), "Relação Cidades e Ferros");
    EXPECT_EQ(arvore(j)->topLevelItemCount(), 0);
    EXPECT_EQ(arvore(j)->headerItem()->text(0), "Cidade / Ferros");
}

TEST_F(FerrosCidadesTest, AddToANewRegisterWritesRegisterMirrorAndUpload) {
    auto* j = abrir_registro();
    em<QPushButton>(j, "btn_adicionar_ferro")->click();
    auto* add = janela("janela_adicionar_ferro");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->windowTitle(), "Adicionar Novo Ferro");
    em<QLineEdit>(add, "entrada_cidade")->setText("Serrinha - BA");
    em<QLineEdit>(add, "entrada_ferro")->setText("12, 13");
    Aviso a;
    responder_aviso(&a);
    em<QPushButton>(add, "btn_salvar")->click();
    EXPECT_EQ(a.titulo, "Resultado");
    EXPECT_EQ(a.texto, "2 ferro(s) adicionado(s) com sucesso!");

    const std::string texto = read_file(registro());
    // 0xEF is the first byte of a UTF-8 byte order mark, which the register must not start with.
    // Without the cast a signed char would hold that byte as -17 and the comparison could never
    // fail.
    EXPECT_NE(static_cast<unsigned char>(texto[0]), 0xEF);
    // The typed "Serrinha - BA" is stored in capitals without its state, and "12, 13" becomes two
    // separate text brands.
    EXPECT_EQ(lido(), parse(R"([{"cidade": "SERRINHA", "ferros": ["12", "13"]}])"));
    // The mirror has one row per brand, repeats the city on each and ends without a line break.
    EXPECT_EQ(read_file(espelho()), "Cidade,Ferro\nSERRINHA,12\nSERRINHA,13");
    // One save makes one upload, even though it added two brands.
    EXPECT_EQ(chamadas(kEnvioRegistro), 1);

    // The dialog stays for the next brand: the brand cleared, the city kept.
    EXPECT_TRUE(add->isVisible());
    EXPECT_EQ(em<QLineEdit>(add, "entrada_ferro")->text(), "");
    EXPECT_EQ(em<QLineEdit>(add, "entrada_cidade")->text(), "Serrinha - BA");
    EXPECT_EQ(linhas(arvore(j)), std::vector<std::string>({"SERRINHA: 12 13"}));
    EXPECT_TRUE(arvore(j)->topLevelItem(0)->isExpanded());
}

TEST_F(FerrosCidadesTest, AddReportsSkippedBrandsAndAskedFields) {
    // The register starts with a city spelled with its state and a brand stored as a number, to
    // show that both are still matched.
    write_file(registro(), R"([{"cidade": "Serrinha - BA", "ferros": [12]}])");
    auto* j = abrir_registro();
    auto* add = abrir_adicionar_ferro(*w, arvore(j), j);
    em<QLineEdit>(add, "entrada_cidade")->setText("serrinha");
    // Of the four pieces, "12" matches the stored number 12, "12.0" is reduced to 12 and matches
    // too, the blank one is dropped and 13 is new. That gives one added brand and "12, 12" in the
    // message. The old entry keeps its spelling and its number, and 13 goes in as text.
    em<QLineEdit>(add, "entrada_ferro")->setText("12, 12.0, , 13");
    Aviso a;
    responder_aviso(&a);
    em<QPushButton>(add, "btn_salvar")->click();
    EXPECT_EQ(a.texto, "1 ferro(s) adicionado(s) com sucesso!\nFerros já existentes ignorados: 12, 12");
    EXPECT_EQ(lido(), parse(R"([{"cidade": "Serrinha - BA", "ferros": [12, "13"]}])"));

    // Spaces alone count as an empty field.
    em<QLineEdit>(add, "entrada_ferro")->setText("  ");
    responder_aviso(&a);
    em<QPushButton>(add, "btn_salvar")->click();
    EXPECT_EQ(a.titulo, "Aviso");
    EXPECT_EQ(a.texto, "Preencha Cidade e Ferro.");
    responder_aviso(&a);
    // " , " is not blank, so it passes the check for empty fields, but no brand is left once it is
    // split. A refused input returns no value, unlike a finished save, which returns true.
    EXPECT_EQ(salvar_novo_ferro(*w, "X", " , ", arvore(j), add), std::nullopt);
    EXPECT_EQ(a.texto, "Nenhum ferro válido informado.");
}

// Return saves once: a clerk types a brand, presses Return, and Return again
// to close the result; no second save nor a "Preencha" warning follows.
TEST_F(FerrosCidadesTest, ReturnInTheDialogsSavesOnce) {
    write_file(registro(), R"([{"cidade": "SERRINHA", "ferros": ["745"]}])");
    auto* j = abrir_registro();
    auto* add = abrir_adicionar_ferro(*w, arvore(j), j);
    em<QLineEdit>(add, "entrada_cidade")->setText("SERRINHA");
    auto* ferro = em<QLineEdit>(add, "entrada_ferro");
    ferro->setText("12");
    {
        gui_test::Respostas enter;
        enter.com_enter = true;
        QTest::keyClick(ferro, Qt::Key_Return);
        // Gives a second save or a late warning time to appear. Without the wait the list of one
        // message could pass too early.
        QTest::qWait(60);
        EXPECT_EQ(enter.textos(), std::vector<std::string>({"1 ferro(s) adicionado(s) com sucesso!"}));
    }

    auto* ed = abrir_editar_ferro(*w, "745", "SERRINHA", arvore(j));
    em<QLineEdit>(ed, "entrada_novo_ferro")->setText("746");
    {
        gui_test::Respostas enter;
        enter.com_enter = true;
        QTest::keyClick(em<QLineEdit>(ed, "entrada_novo_ferro"), Qt::Key_Return);
        QTest::qWait(60);
        EXPECT_EQ(enter.textos(), std::vector<std::string>({"Ferro alterado de '745' para '746'."}));
    }

    // Return in a filter filters; it presses no button of the window.
    QTest::keyClicks(em<QLineEdit>(j, "filtro_ferro"), "74");
    QTest::keyClick(em<QLineEdit>(j, "filtro_ferro"), Qt::Key_Return);
    QTest::qWait(20);
    // The text would be gone if Return had also pressed the button that clears the filters.
    EXPECT_EQ(em<QLineEdit>(j, "filtro_ferro")->text(), "74");
    EXPECT_EQ(linhas(arvore(j)), std::vector<std::string>({"SERRINHA: 746"}));
}

TEST_F(FerrosCidadesTest, FiltersReloadAsTheUserTypesAndDoubleClickOpensActions) {
    write_file(registro(), R"([{"cidade": "VALENTE", "ferros": ["5", "10", "010", "0010", "100", "15", "51", "5A"]},
                               {"cidade": "ARACI", "ferros": ["2", "10", "1"]}])");
    auto* j = abrir_registro();
    auto* t = arvore(j);
    // Cities come in alphabetical order. ARACI has numbers alone and is sorted by value, 1 2 10.
    // VALENTE also holds 5A and comes out in text order, so 100 stands before 15 and 15 before 5.
    EXPECT_EQ(linhas(t), std::vector<std::string>({"ARACI: 1 2 10", "VALENTE: 0010 010 10 100 15 5 51 5A"}));
    EXPECT_FALSE(t->topLevelItem(0)->isExpanded());

    auto* ferro = em<QLineEdit>(j, "filtro_ferro");
    QTest::keyClicks(ferro, "010");
    // Leading zeros do not count in the match: 010 finds 10, 010 and 0010, but not 100. Cities
    // with a match open by themselves, while the unfiltered tree starts closed.
    EXPECT_EQ(linhas(t), std::vector<std::string>({"ARACI: 10", "VALENTE: 10 010 0010"}));
    EXPECT_TRUE(t->topLevelItem(0)->isExpanded());
    ferro->clear();
    QTest::keyClicks(ferro, "5");
    // A brand matches from its start, so 5 finds 51 and 5A but not 15. ARACI has no such brand and
    // drops out.
    EXPECT_EQ(linhas(t), std::vector<std::string>({"VALENTE: 5 51 5A"}));
    QTest::keyClicks(em<QLineEdit>(j, "filtro_cidade"), "ara");
    // Both filters apply together: "ara" leaves ARACI, whose brands 1, 2 and 10 do not start with
    // 5. An empty result stays empty, unlike an unreadable file, which gets a message row.
    EXPECT_TRUE(linhas(t).empty()) << "no explanatory row";
    em<QPushButton>(j, "btn_limpar_filtros")->click();
    EXPECT_EQ(t->topLevelItemCount(), 2);

    // ARACI is the first row and its children are 1 2 10, so index 1 is brand 2, the one in the
    // dialog title.
    auto* brand = t->topLevelItem(0)->child(1);
    t->setCurrentItem(brand);
    emit t->itemDoubleClicked(brand, 0);
    auto* acao = janela("janela_acao_ferro");
    ASSERT_TRUE(acao);
    EXPECT_EQ(acao->windowTitle(), "Gerenciar Ferro 2");
}

TEST_F(FerrosCidadesTest, AnUnreadableRegisterShowsOneExplanatoryRow) {
    // Cut off in the middle of an object, so it cannot be parsed.
    write_file(registro(), "[{");
    auto* j = abrir_registro();
    EXPECT_EQ(linhas(arvore(j)), std::vector<std::string>({"Arquivo ferros_cidade.json não encontrado ou inválido.:"}));
}

// ---- rename, move, delete ----

TEST_F(FerrosCidadesTest, RenameMoveAndDeleteThroughTheirDialogs) {
    write_file(registro(),
               R"([{"cidade": "SERRINHA", "ferros": [745, "13"]}, {"cidade": "VALENTE", "ferros": ["9"]}])");
    auto* j = abrir_registro();
    Aviso a;

    // Brand 745 is a number in the file, yet it is found by its text.
    auto* ed = abrir_editar_ferro(*w, "745", "SERRINHA", arvore(j));
    em<QLineEdit>(ed, "entrada_novo_ferro")->setText("13");
    responder_aviso(&a);
    em<QPushButton>(ed, "btn_salvar")->click();
    EXPECT_EQ(a.texto, "O ferro '13' já existe nesta cidade.");
    // A refused name leaves the dialog open, and the same dialog is used for the second try.
    EXPECT_TRUE(ed->isVisible());
    em<QLineEdit>(ed, "entrada_novo_ferro")->setText("746");
    responder_aviso(&a);
    em<QPushButton>(ed, "btn_salvar")->click();
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_EQ(a.texto, "Ferro alterado de '745' para '746'.");
    // The dialog closes once the event loop has run, so the test waits for it.
    QTRY_VERIFY(!janela("janela_editar_ferro"));

    auto* mv = abrir_editar_cidade_ferro(*w, "746", "SERRINHA", arvore(j));
    EXPECT_EQ(em<QLineEdit>(mv, "entrada_nova_cidade")->text(), "SERRINHA");
    em<QLineEdit>(mv, "entrada_nova_cidade")->setText("valente - ba");
    responder_aviso(&a);
    em<QPushButton>(mv, "btn_salvar")->click();
    EXPECT_EQ(a.texto, "Ferro 746 movido para VALENTE.");
    // The typed "valente - ba" joins the existing VALENTE entry instead of making a second one.
    EXPECT_EQ(linhas(arvore(j)), std::vector<std::string>({"VALENTE: 9 746"}));

    auto* acao = abrir_acao_ferro(*w, "13", "SERRINHA", arvore(j));
    Aviso pergunta;
    responder_aviso(&pergunta, QMessageBox::Yes);
    em<QPushButton>(acao, "btn_excluir_ferro")->click();
    EXPECT_EQ(pergunta.texto, "Tem certeza que deseja excluir o ferro 13 de SERRINHA?");
    // 13 was the last brand of SERRINHA, so the city entry goes with it.
    EXPECT_EQ(lido(), parse(R"([{"cidade": "VALENTE", "ferros": ["9", "746"]}])"));
    EXPECT_EQ(read_file(espelho()), "Cidade,Ferro\nVALENTE,9\nVALENTE,746");
    // The rename, the move and the delete each send one upload, and the refused rename sends none.
    EXPECT_EQ(chamadas(kEnvioRegistro), 3);
}

TEST_F(FerrosCidadesTest, AFailedWriteShowsTheErrorAndKeepsTheDialog) {
    write_file(registro(), R"([{"cidade": "SERRINHA", "ferros": ["12"]}])");
    auto* j = abrir_registro();
    const std::string antes = read_file(registro());
    ArquivoSomenteLeitura trava(registro());
    // Where the lock does not hold, the writes would succeed and the messages below would never
    // come, so the test is skipped.
    if (!trava.travado()) GTEST_SKIP() << "this machine cannot lock the file";
    Aviso a;

    auto* add = abrir_adicionar_ferro(*w, arvore(j), j);
    em<QLineEdit>(add, "entrada_cidade")->setText("SERRINHA");
    em<QLineEdit>(add, "entrada_ferro")->setText("13");
    responder_aviso(&a);
    em<QPushButton>(add, "btn_salvar")->click();
    EXPECT_EQ(a.titulo, "Erro");
    // Compares the start of the text alone, because the reason that follows it can differ between
    // systems.
    EXPECT_EQ(a.texto.rfind("Erro ao salvar: ", 0), 0u) << a.texto;
    EXPECT_TRUE(add->isVisible());
    EXPECT_EQ(em<QLineEdit>(add, "entrada_ferro")->text(), "13") << "the typed brand is kept";

    auto* ed = abrir_editar_ferro(*w, "12", "SERRINHA", arvore(j));
    em<QLineEdit>(ed, "entrada_novo_ferro")->setText("14");
    responder_aviso(&a);
    em<QPushButton>(ed, "btn_salvar")->click();
    EXPECT_EQ(a.texto.rfind("Erro ao salvar edição: ", 0), 0u) << a.texto;
    // A dialog that closes after a save does so through the event loop. Without this turn, one
    // that was wrongly closing would still look open.
    QTest::qWait(20);
    EXPECT_TRUE(janela("janela_editar_ferro"));

    auto* mv = abrir_editar_cidade_ferro(*w, "12", "SERRINHA", arvore(j));
    em<QLineEdit>(mv, "entrada_nova_cidade")->setText("VALENTE");
    responder_aviso(&a);
    em<QPushButton>(mv, "btn_salvar")->click();
    EXPECT_EQ(a.texto.rfind("Erro ao salvar alterações: ", 0), 0u) << a.texto;
    QTest::qWait(20);
    EXPECT_TRUE(janela("janela_mover_ferro"));

    // Three failed writes leave the file byte for byte as it was and send nothing to the server.
    EXPECT_EQ(read_file(registro()), antes);
    EXPECT_EQ(chamadas(kEnvioRegistro), 0);
}

TEST_F(FerrosCidadesTest, AWriterThreadAndTheWindowLoseNoChange) {
    auto* j = abrir_registro();
    std::atomic<bool> falhou{false};
    // Both sides read, change and rewrite the same file, so a change would be lost if one wrote
    // over what the other had just added. The thread's brands T0 to T199 go to another city, so
    // none is skipped as a duplicate.
    std::thread escritor([this, &falhou] {
        for (int i = 0; i < 200; ++i) {
            const auto r = ferros_cidade::atualizar(registro(), [i](Json& d) {
                ferros_cidade::adicionar(d, "VALENTE", {"T" + std::to_string(i)});
                return true;
            });
            if (!r) falhou = true;
        }
    });
    for (int i = 0; i < 50; ++i) {
        Aviso a;
        // Each save ends in a message box, so each round needs its own answer ready before the
        // call.
        responder_aviso(&a);
        ASSERT_EQ(salvar_novo_ferro(*w, "SERRINHA", std::to_string(i), arvore(j), j), std::optional<bool>(true));
    }
    escritor.join();
    EXPECT_FALSE(falhou);
    std::size_t total = 0;
    for (const auto& e : lido()) total += e["ferros"].size();
    // 200 brands from the thread and 50 from the window.
    EXPECT_EQ(total, 250u);
}

// ---- "Selecionar Ferros" ----

namespace {

class SelecionarFerrosTest : public FerrosCidadesTest {
protected:
    // The register is written before the window opens, because the list is filled from it. Returns
    // null when the selection window did not appear.
    QDialog* abrir(const std::string& conteudo) {
        write_file(registro(), conteudo);
        reg = abrir_registro();
        em<QPushButton>(reg, "btn_selecionar_ferros")->click();
        sel = janela("janela_selecionar_ferros");
        return sel;
    }
    QTreeWidget* tabela() { return em<QTreeWidget>(sel, "tabela_ferros"); }
    // A row reads as brand/origin>destination, for example "012/SERRINHA>Valente - BA" for a move
    // not yet saved. The destination equals the origin while nothing is pending.
    std::vector<std::string> listados() {
        std::vector<std::string> out;
        for (int i = 0; i < tabela()->topLevelItemCount(); ++i) {
            auto* l = tabela()->topLevelItem(i);
            out.push_back(l->text(0).toStdString() + "/" + l->text(1).toStdString() + ">" + l->text(2).toStdString());
        }
        return out;
    }
    // Compares the exact text, so 10 and 010 are different rows. A brand hidden by the search
    // gives null.
    QTreeWidgetItem* linha(const QString& ferro) {
        for (int i = 0; i < tabela()->topLevelItemCount(); ++i)
            if (tabela()->topLevelItem(i)->text(0) == ferro) return tabela()->topLevelItem(i);
        return nullptr;
    }
    // A click on the row, as the user does it.
    void clicar(const QString& ferro) {
        auto* l = linha(ferro);
        ASSERT_TRUE(l) << ferro.toStdString();
        // A row outside the visible part has a rectangle outside the viewport, and a click there
        // would miss it. The long list of 60 brands needs this.
        tabela()->scrollToItem(l);
        QTest::mouseClick(tabela()->viewport(), Qt::LeftButton, {}, tabela()->visualItemRect(l).center());
    }
    // The mark is the green background of the row, not Qt's own selection. A row hidden by the
    // search counts as unmarked here, even if the window still remembers its mark.
    bool marcada(const QString& ferro) {
        auto* l = linha(ferro);
        return l && l->background(0).color() == QColor("#90EE90");
    }
    QString painel() { return em<QPlainTextEdit>(sel, "texto_selecionados")->toPlainText(); }
    QString status() { return em<QLabel>(sel, "status_selecao")->text(); }
    void salvar(Aviso* a) {
        responder_aviso(a);
        em<QPushButton>(sel, "btn_salvar_alteracoes")->click();
    }

    QDialog* reg = nullptr;
    // Becomes null by itself when the dialog is deleted, so a test can wait for the window to go
    // without touching a dead pointer.
    QPointer<QDialog> sel;
};

}  // namespace

TEST_F(SelecionarFerrosTest, ListsInNumberOrderAndSearchesWithTheZeroRule) {
    ASSERT_TRUE(abrir(R"([{"cidade": "SERRINHA", "ferros": ["110", "10", "A12", 100, "010", "5"]}])"));
    EXPECT_EQ(sel->windowTitle(), "Selecionar Ferros");
    // Brands are ordered by value whatever their order in the file, with 10 and 010 side by side
    // and A12, which is not a number, at the end.
    EXPECT_EQ(listados(),
              std::vector<std::string>({"5/SERRINHA>SERRINHA", "10/SERRINHA>SERRINHA", "010/SERRINHA>SERRINHA",
                                        "100/SERRINHA>SERRINHA", "110/SERRINHA>SERRINHA", "A12/SERRINHA>SERRINHA"}));
    EXPECT_EQ(status(), "Nenhum item selecionado");
    EXPECT_EQ(painel(), "Nenhum selecionado.");

    clicar("A12");
    auto* busca = em<QLineEdit>(sel, "entrada_busca");
    QTest::keyClicks(busca, "10");
    // The search leaves out 100 and 110 although both contain 10. The A12 marked above is hidden
    // too.
    EXPECT_EQ(listados(), std::vector<std::string>({"10/SERRINHA>SERRINHA", "010/SERRINHA>SERRINHA"}));
    busca->clear();
    EXPECT_TRUE(marcada("A12")) << "a hidden mark comes back";
    EXPECT_FALSE(marcada("10"));
    // Typed in small letters, it still finds A12.
    busca->setText("a12");
    EXPECT_EQ(listados(), std::vector<std::string>({"A12/SERRINHA>SERRINHA"}));
}

TEST_F(SelecionarFerrosTest, OneMarkedBrandMovesWithItsLeadingZeros) {
    ASSERT_TRUE(abrir(R"([{"cidade": "SERRINHA", "ferros": ["012", "7"]}])"));
    clicar("012");
    EXPECT_EQ(em<QLabel>(sel, "rotulo_edicao")->text(), "Editar Ferro 012 (Origem: SERRINHA)");
    EXPECT_EQ(em<QLineEdit>(sel, "entrada_edicao")->text(), "SERRINHA");
    auto* confirmar = em<QPushButton>(sel, "btn_confirmar_mudanca");
    EXPECT_TRUE(confirmar->isEnabled());

    // Its own city leaves nothing to save.
    confirmar->click();
    Aviso a;
    salvar(&a);
    EXPECT_EQ(a.texto, "Nenhuma alteração real detectada.");

    em<QLineEdit>(sel, "entrada_edicao")->setText("Valente - BA");
    confirmar->click();
    EXPECT_EQ(listados().front(), "7/SERRINHA>SERRINHA");
    // The pending city is shown as it was typed, and it becomes VALENTE when the change is saved.
    EXPECT_EQ(listados().back(), "012/SERRINHA>Valente - BA");
    salvar(&a);
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_EQ(a.texto, "1 ferros movidos com sucesso!");
    // The brand is still the text "012" after the move, not the number 12.
    EXPECT_EQ(lido(), parse(R"([{"cidade": "SERRINHA", "ferros": ["7"]}, {"cidade": "VALENTE", "ferros": ["012"]}])"));
    // A successful save deletes the window, while the register behind it stays open and shows the
    // move.
    QTRY_VERIFY(!sel);
    EXPECT_EQ(linhas(arvore(reg)), std::vector<std::string>({"SERRINHA: 7", "VALENTE: 012"}));
}

TEST_F(SelecionarFerrosTest, ApplyToAllMovesEveryMarkedBrand) {
    ASSERT_TRUE(abrir(R"([{"cidade": "SERRINHA", "ferros": ["1", "2", "3", "4"]}])"));
    Aviso a;
    em<QLineEdit>(sel, "entrada_aplicar")->setText("ARACI");
    responder_aviso(&a);
    em<QPushButton>(sel, "btn_aplicar_todos")->click();
    EXPECT_EQ(a.texto, "Selecione itens na lista abaixo primeiro.");

    // Plain clicks add up, with no Ctrl key, since each click toggles the mark of its own row.
    for (const char* f : {"1", "2", "3"}) clicar(f);
    EXPECT_EQ(status(), "3 itens selecionados");
    EXPECT_EQ(painel(), "Ferro 1 (SERRINHA)\nFerro 2 (SERRINHA)\nFerro 3 (SERRINHA)");
    EXPECT_EQ(em<QLabel>(sel, "rotulo_edicao")->text(), "Múltiplos itens selecionados - Use 'Ação em Massa' acima");
    EXPECT_FALSE(em<QPushButton>(sel, "btn_confirmar_mudanca")->isEnabled());
    responder_aviso(&a);
    em<QPushButton>(sel, "btn_aplicar_todos")->click();
    // Applying changes just the pending destinations. The file is written by the save that
    // follows.
    EXPECT_EQ(a.texto, "Cidade 'ARACI' aplicada aos itens selecionados (pendente de salvar).");
    salvar(&a);
    EXPECT_EQ(a.texto, "3 ferros movidos com sucesso!");
    EXPECT_EQ(lido(),
              parse(R"([{"cidade": "SERRINHA", "ferros": ["4"]}, {"cidade": "ARACI", "ferros": ["1", "2", "3"]}])"));
    // The three moves go to disk as one batch, with one upload.
    EXPECT_EQ(chamadas(kEnvioRegistro), 1);
}

TEST_F(SelecionarFerrosTest, DeleteWalksEveryEntryOfTheCity) {
    // The same city appears twice and 77 is in its second entry, so a search that stopped at the
    // first SERRINHA would not find it.
    ASSERT_TRUE(abrir(R"([{"cidade": "SERRINHA", "ferros": ["1"]}, {"cidade": "SERRINHA", "ferros": ["77"]}])"));
    Aviso a;
    responder_aviso(&a);
    em<QPushButton>(sel, "btn_apagar_selecionados")->click();
    EXPECT_EQ(a.texto, "Selecione itens para apagar.");

    clicar("77");
    Aviso pergunta;
    responder_aviso(&pergunta, QMessageBox::Yes);
    em<QPushButton>(sel, "btn_apagar_selecionados")->click();
    EXPECT_EQ(pergunta.texto, "Tem certeza que deseja APAGAR os 1 itens selecionados?");
    EXPECT_EQ(lido(), parse(R"([{"cidade": "SERRINHA", "ferros": ["1"]}])"));
    EXPECT_EQ(listados(), std::vector<std::string>({"1/SERRINHA>SERRINHA"}));
    EXPECT_EQ(status(), "Nenhum item selecionado");
    EXPECT_TRUE(sel->isVisible()) << "a delete keeps the window";
    EXPECT_EQ(linhas(arvore(reg)), std::vector<std::string>({"SERRINHA: 1"}));
}

TEST_F(SelecionarFerrosTest, ABrandGoneMeanwhileStaysListed) {
    ASSERT_TRUE(abrir(R"([{"cidade": "SERRINHA", "ferros": ["1", "2"]}])"));
    clicar("1");
    clicar("2");
    // The file changes behind the open window, so the marked brand 1 is no longer there to delete.
    write_file(registro(), R"([{"cidade": "SERRINHA", "ferros": ["2"]}])");
    Aviso pergunta;
    responder_aviso(&pergunta, QMessageBox::Yes);
    em<QPushButton>(sel, "btn_apagar_selecionados")->click();
    // 2 was the last brand left, so its city entry is dropped and the register is an empty list.
    EXPECT_EQ(read_file(registro()), "[]");
    // 1 was not found in the file, so its row and its mark stay, while the row of 2, which was
    // really deleted, goes.
    EXPECT_EQ(listados(), std::vector<std::string>({"1/SERRINHA>SERRINHA"}));
    EXPECT_TRUE(marcada("1"));
}

TEST_F(SelecionarFerrosTest, SidePanelShowsFiftyLinesAndCountsTheRest) {
    Json ferros = Json::array();
    // 100 to 159 makes 60 brands, ten more than the panel lists.
    for (int i = 100; i < 160; ++i) ferros.push_back(std::to_string(i));
    ASSERT_TRUE(abrir(json_utils::dumps(Json::array({{{"cidade", "SERRINHA"}, {"ferros", ferros}}}))));
    for (int i = 100; i < 160; ++i) clicar(QString::number(i));
    EXPECT_EQ(status(), "60 itens selecionados");
    const QStringList l = painel().split('\n');
    // Fifty brand lines, 100 to 149, and one last line that counts the other ten.
    ASSERT_EQ(l.size(), 51);
    EXPECT_EQ(l.front(), "Ferro 100 (SERRINHA)");
    EXPECT_EQ(l[49], "Ferro 149 (SERRINHA)");
    EXPECT_EQ(l.back(), "... e mais 10 itens.");
    // A second click takes the mark away: 60 becomes 59.
    clicar("100");
    EXPECT_EQ(status(), "59 itens selecionados");
    EXPECT_FALSE(marcada("100"));
}

TEST_F(SelecionarFerrosTest, AFailedBatchWriteKeepsTheWindow) {
    ASSERT_TRUE(abrir(R"([{"cidade": "SERRINHA", "ferros": ["1"]}])"));
    clicar("1");
    em<QLineEdit>(sel, "entrada_edicao")->setText("ARACI");
    em<QPushButton>(sel, "btn_confirmar_mudanca")->click();
    // The lock comes after the change is pending, so that the save itself is what fails.
    ArquivoSomenteLeitura trava(registro());
    if (!trava.travado()) GTEST_SKIP() << "this machine cannot lock the file";
    Aviso a;
    salvar(&a);
    EXPECT_EQ(a.texto.rfind("Erro ao salvar lote: ", 0), 0u) << a.texto;
    QTest::qWait(20);
    // The event loop has run, so a window on its way out would be gone by now and this pointer
    // null.
    EXPECT_TRUE(sel);
    EXPECT_EQ(lido(), parse(R"([{"cidade": "SERRINHA", "ferros": ["1"]}])"));
}
