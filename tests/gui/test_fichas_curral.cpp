// Corral-sheet observations: the key rules, the record rows in arrival order,
// the brand index and search list, and the tab driven as a clerk would.

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>

#include "documents/sheets/ficha_curral_data.hpp"
#include "store/database.hpp"
#include "support/test_env.hpp"
#include "ui/documents/rh_fichas_curral.hpp"
#include "ui/documents/rh_observacoes.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

// Tests the corral-sheet observations at three levels: plain functions on keys and texts, the rows
// gathered from the species' tables, and the observations tab worked through its widgets. Brand,
// corral and sex form a key into a JSON map, a search text is parsed back into the same three
// parts, and a lookup falls from the most specific key to broader ones. The dialog tests write
// their tables before opening the window, then switch to the second tab. Those that use the option
// list also wait for it to offer the expected options.
TEST(FichasChaves, KeyFormsAndSearchTexts) {
    struct Caso {
        const char *ferro, *curral, *sexo, *chave;
    };
    for (const Caso& c :
         {Caso{"745.0", "4", "M", "745||4||MACHO"}, Caso{"08", "", "", "8"}, Caso{"0", "M:C01 F:C02", "", "0||C01"},
          Caso{"AB7", "", "fêmea", "AB7||||FEMEA"}, Caso{"745", " 5 ", "x", "745||5"}})
        EXPECT_EQ(fichas::obs_key(c.ferro, c.curral, c.sexo), c.chave) << c.ferro;

    // Of the pair "M:C01 F:C02" the parser takes the first corral, C01, even though the suffix
    // names females; obs_key above makes the same choice when no sex is given. Brand forms are
    // reduced as in the keys, so "745.0" becomes "745", and an absent corral gives an empty
    // string.
    auto b = fichas::interpretar_busca("Ferro 745 - Curral M:C01 F:C02 (Fêmeas)");
    EXPECT_EQ(b.ferro, "745");
    EXPECT_EQ(b.curral, "C01");
    EXPECT_EQ(b.sexo, "FEMEA");
    b = fichas::interpretar_busca("ferro 745.0");
    EXPECT_EQ(b.ferro, "745");
    EXPECT_EQ(b.curral, "");
    EXPECT_EQ(fichas::texto_da_chave(fichas::ler_chave("745||4||FEMEA")), "Ferro 745 - Curral 4 (Fêmeas)");
}

TEST(FichasChaves, SavingTheMostSpecificKeyKeepsTheBroaderOnesAndStatusCountsEmptyTexts) {
    Json mapa = {{"745||4", "curral"}, {"745", "ferro"}};
    // The blanks around the text are trimmed, and the new three-part key is added beside the two
    // broader ones instead of replacing them.
    fichas::salvar_observacao(mapa, {"745", "4", "MACHO"}, "  machos  ");
    EXPECT_EQ(mapa["745||4||MACHO"], "machos");
    EXPECT_EQ(mapa["745||4"], "curral");
    EXPECT_EQ(mapa["745"], "ferro");
    // An empty text still creates an entry, so the map now has four keys of which three hold text.
    // The status counts keys, not distinct brands: three of the four belong to 745.
    fichas::salvar_observacao(mapa, {"9", "", ""}, "");
    EXPECT_EQ(fichas::texto_status(mapa), "4 ferro(s) cadastrado(s) | 3 com observação preenchida");
    EXPECT_EQ(fichas::texto_status(Json::object()), "Nenhum ferro cadastrado para Fichas de Curral.");
    // No entry exists for the females of corral 4, so the lookup drops the sex and finds "745||4"
    // before it would reach "745".
    EXPECT_EQ(fichas::texto_atual(mapa, {"745", "4", "FEMEA"}), "curral");
    // Brands sort by number: as plain strings "745" would come before "9". Within a brand the
    // broader key comes first.
    EXPECT_EQ(fichas::chaves_ordenadas(mapa), (std::vector<std::string>{"9", "745", "745||4", "745||4||MACHO"}));
}

TEST(FichasIndice, SearchOffersOneOptionPerBrandAndCorral) {
    // The 745 row names a second corral for its females, so this single row must give two options,
    // corral 4 and corral 5. The first row has no females and gives one.
    std::vector<fichas::Linha> rows = {
        {{"ESPÉCIE", "Bovino"}, {"FERRO", "08"}, {"CURRAL", "4"}, {"MACHOS", "3"}, {"FÊMEAS", ""}},
        {{"ESPÉCIE", "Bovino"},
         {"FERRO", "745"},
         {"CURRAL", "4"},
         {"MACHOS", "2"},
         {"FÊMEAS", "1"},
         {"CURRAL_FEMEAS", "5"}},
        {{"ESPÉCIE", "SUINO"}, {"FERRO", "81"}, {"CURRAL", "9"}, {"MACHOS", "1,0"}},
    };
    auto idx = fichas::construir_indice(rows, "Bovino");
    // The typed "08" is reduced like the stored brand and finds "8". Below, "7" is enough to find
    // 745, so part of a brand matches too.
    auto op = fichas::filtrar(idx, "08");
    ASSERT_EQ(op.size(), 1u);
    EXPECT_EQ(op[0].texto, "Ferro 8 - Curral 4");
    op = fichas::filtrar(idx, "7");
    ASSERT_EQ(op.size(), 2u);
    EXPECT_EQ(op[0].texto, "Ferro 745 - Curral 4");
    EXPECT_EQ(op[1].texto, "Ferro 745 - Curral 5");
    EXPECT_TRUE(fichas::filtrar(idx, "81").empty()) << "outra espécie";
    // The row says "SUINO" and the index is asked for "Suíno": the species are compared without
    // regard to case or accent. A male count written "1,0" does not keep the row out.
    EXPECT_EQ(fichas::construir_indice(rows, "Suíno").combos.count("81"), 1u);
}

class FichasCurralTest : public gui_test::JanelaFixture {
protected:
    // Writes one species' table with the standard columns, and a row may name just the cells a
    // test cares about. A failed ASSERT here leaves this helper but not the calling test, which
    // then goes on without the file.
    void gravar(const std::string& especie, std::vector<std::map<std::string, std::string>> linhas) {
        auto path = database::get_csv_path(especie);
        ASSERT_TRUE(path);
        TextTable t(database::COLUNAS_CSV());
        for (auto& l : linhas) t.add_named_row(TextTable::NamedCells(l.begin(), l.end()));
        ASSERT_TRUE(database::safe_to_csv(t, *path));
    }
    // Types `texto` into the search until its list offers `opcoes` options: the
    // brand index is built on a worker after the tab opens.
    void esperar_indice(QDialog* d, const char* texto, int opcoes) {
        auto* busca = d->findChild<QLineEdit*>("busca_ferro_fichas");
        auto* lista = d->findChild<QTreeWidget*>("lista_busca_ferros");
        ASSERT_TRUE(busca && lista);
        // The condition is run again until it holds, so each attempt clears and retypes the text
        // and gives the list 150 ms to react. A list typed into before the index is ready is thus
        // asked again later. The list counts as visible only while its tab is the current one, so
        // callers must switch tabs first.
        QTRY_VERIFY([&] {
            busca->clear();
            busca->setFocus();
            QTest::keyClicks(busca, texto);
            QTest::qWait(150);
            return lista->isVisible() && lista->topLevelItemCount() == opcoes;
        }());
    }
};

TEST_F(FichasCurralTest, RowsComeInArrivalOrderWithTheirSpecies) {
    criar();
    // Asked before a table is written: the absence of data comes back as text in erro, which the
    // later call must leave empty.
    fichas::LinhasPlanilha vazio = _get_all_rows_for_curral_planilha(*w);
    EXPECT_EQ(vazio.erro, "Não há dados nos CSVs das espécies cadastradas para gerar a planilha.");
    // Each row tests another source of the arrival time. "a" uses its modification stamp and "b"
    // its date and hour. "c" has an unreadable stamp and falls back to date and hour, 10:00, while
    // its 2020 GTA stamp plays no part. "z" has no time at all and must come last. Dates are
    // accepted day first or year first.
    gravar("Bovino", {{{"FERRO", "b"}, {"DATA", "05/01/2026"}, {"HORA", "09:00"}},
                      {{"FERRO", "a"}, {"TIMESTAMP_MODIFICACAO", "2026-01-05 08:00:00"}},
                      {{"FERRO", "c"},
                       {"TIMESTAMP_MODIFICACAO", "lixo"},
                       {"TIMESTAMP_GTA", "2020-01-01 00:00:00"},
                       {"DATA", "2026-01-05"},
                       {"HORA", "10:00:00"}},
                      {{"FERRO", "z"}}});
    // Same instant: the row index decides ("3.0" counts as 3).
    gravar("Suíno", {{{"FERRO", "p"}, {"TIMESTAMP_MODIFICACAO", "2026-01-05 08:00:00.5"}},
                     {{"FERRO", "q"}, {"TIMESTAMP_MODIFICACAO", "2026-01-05 07:00:00"}, {"_ORIGINAL_IDX", "3.0"}},
                     {{"FERRO", "r"}, {"TIMESTAMP_MODIFICACAO", "2026-01-05 07:00:00"}, {"_ORIGINAL_IDX", "1"}}});
    // The two species merge into one sequence: r and q at 07:00 (index 1 before 3), a at 08:00:00,
    // p half a second later, b at 09:00, c at 10:00, then z.
    auto r = _get_all_rows_for_curral_planilha(*w);
    ASSERT_EQ(r.erro, "");
    std::vector<std::string> ferros;
    for (auto& l : r.rows) ferros.push_back(l.at("FERRO"));
    EXPECT_EQ(ferros, (std::vector<std::string>{"r", "q", "a", "p", "b", "c", "z"}));
    EXPECT_EQ(r.rows[3].at("ESPÉCIE"), "Suíno");
    EXPECT_EQ(r.rows[3].at("_ORIGINAL_IDX"), "") << "o arquivo tem a coluna, vazia nesta linha";
    // The Bovino rows were given no original index, so "a" receives its zero-based place in the
    // file, 1 for the second row. The blank of "p" above is kept as it is, not replaced by a
    // position.
    EXPECT_EQ(r.rows[2].at("_ORIGINAL_IDX"), "1");
    EXPECT_EQ(r.rows[2].at("_SOURCE_FILE"), database::get_csv_path("Bovino")->filename().string());
}

TEST_F(FichasCurralTest, ClerkAddsAnObservationForTheOnlyCombinationOfABrand) {
    // Zero females leave the males of corral 4 as the brand's one combination, which is what lets
    // a bare brand be enough further down.
    gravar("Bovino", {{{"FERRO", "08"}, {"CURRAL", "4"}, {"MACHOS", "3"}, {"FÊMEAS", "0"}, {"ESPÉCIE", "Bovino"}}});
    abrir();
    abrir_observacoes_descida(*w);
    auto* d = w->janela_principal->findChild<QDialog*>("dialogo_observacoes");
    ASSERT_NE(d, nullptr);
    auto* busca = d->findChild<QLineEdit*>("busca_ferro_fichas");
    auto* lista = d->findChild<QTreeWidget*>("lista_busca_ferros");
    ASSERT_TRUE(busca && lista);
    QTabWidget* tabs = d->findChild<QTabWidget*>();
    tabs->setCurrentIndex(1);
    esperar_indice(d, "8", 1);
    EXPECT_EQ(lista->topLevelItem(0)->text(0).toStdString(), "Ferro 8 - Curral 4");
    EXPECT_EQ(lista->topLevelItem(0)->text(1).toStdString(), "▸");

    // Neither corral nor sex is named, so both must be completed from the index. The observation
    // therefore lands under "8||4||MACHO", not under "8".
    busca->setText("Ferro 8");
    for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "ADICIONAR") b->click();
    QDialog* janela = nullptr;
    // The assignment sits inside the retried condition, so the pointer comes from the attempt that
    // found the window.
    QTRY_VERIFY_WITH_TIMEOUT((janela = d->findChild<QDialog*>("janela_obs_ficha")) != nullptr, 15000);
    EXPECT_EQ(janela->windowTitle().toStdString(), "Observação da Ficha de Curral");
    janela->findChild<QPlainTextEdit*>("texto_obs_ficha")->setPlainText("cuidado");
    for (auto* b : janela->findChildren<QPushButton*>())
        if (b->text() == "SALVAR") b->click();
    // The map is checked straight after the click, so SALVAR must update it before returning; the
    // status label may follow later and is polled.
    EXPECT_EQ(w->observacoes_fichas_curral["8||4||MACHO"], "cuidado");
    auto* status = d->findChild<QLabel*>("status_fichas");
    QTRY_VERIFY_WITH_TIMEOUT(status->text() == "1 ferro(s) cadastrado(s) | 1 com observação preenchida", 15000);

    for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "SALVAR E FECHAR") b->click();
    // Read without waiting: the file must be complete when the click on "SALVAR E FECHAR" returns.
    auto salvo = json_utils::read_file(w->_obs_fichas_curral_file);
    ASSERT_TRUE(salvo && salvo->is_object());
    std::vector<std::string> chaves;
    for (auto it = salvo->begin(); it != salvo->end(); ++it) chaves.push_back(it.key());
    EXPECT_EQ(chaves, (std::vector<std::string>{"8||4||MACHO"}));
}

TEST_F(FichasCurralTest, ABareBrandInTwoCorralsAsksForTheOption) {
    // Males in corral 4 and females in corral 5 make two combinations, so "745" alone cannot be
    // resolved to one key.
    gravar("Bovino", {{{"FERRO", "745"}, {"CURRAL", "4"}, {"MACHOS", "2"}, {"ESPÉCIE", "Bovino"}},
                      {{"FERRO", "745"}, {"CURRAL", "5"}, {"FÊMEAS", "2"}, {"ESPÉCIE", "Bovino"}}});
    abrir();
    abrir_observacoes_descida(*w);
    auto* d = w->janela_principal->findChild<QDialog*>("dialogo_observacoes");
    ASSERT_NE(d, nullptr);
    d->findChild<QTabWidget*>()->setCurrentIndex(1);
    esperar_indice(d, "745", 2);
    // Has to exist before the click, because a message box would otherwise wait for an answer
    // nobody gives. It also records the boxes shown, oldest first, hence back() for the latest.
    gui_test::Respostas respostas(QMessageBox::Ok);
    d->findChild<QLineEdit*>("busca_ferro_fichas")->setText("745");
    for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "ADICIONAR") b->click();
    QApplication::processEvents();
    ASSERT_FALSE(respostas.caixas.empty());
    EXPECT_EQ(respostas.caixas.back().titulo, "Aviso");
    EXPECT_NE(respostas.caixas.back().texto.find("mais de um curral"), std::string::npos);
    d->findChild<QLineEdit*>("busca_ferro_fichas")->clear();
    for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "ADICIONAR") b->click();
    QApplication::processEvents();
    EXPECT_EQ(respostas.caixas.back().texto, "Selecione ou busque um ferro para adicionar a observação.");
}

// An observation kept for the brand alone, emptied by the clerk for one corral
// and sex: that sheet prints nothing and the window shows it empty, while the
// brand's other corrals still print the brand's text.
TEST_F(FichasCurralTest, AnObservationEmptiedForOneCorralAndSexWinsThereOnly) {
    gravar("Bovino", {{{"FERRO", "745"}, {"CURRAL", "4"}, {"MACHOS", "2"}, {"ESPÉCIE", "Bovino"}},
                      {{"FERRO", "745"}, {"CURRAL", "5"}, {"MACHOS", "3"}, {"ESPÉCIE", "Bovino"}}});
    abrir();
    // A key with neither corral nor sex, so it applies to both corrals until one of them gets an
    // entry of its own.
    w->observacoes_fichas_curral = {{"745", "X"}};
    abrir_observacoes_descida(*w);
    auto* d = w->janela_principal->findChild<QDialog*>("dialogo_observacoes");
    ASSERT_NE(d, nullptr);
    d->findChild<QTabWidget*>()->setCurrentIndex(1);
    auto* busca = d->findChild<QLineEdit*>("busca_ferro_fichas");
    // The text passed in names brand, corral and sex, so there is nothing to complete and no wait
    // for the index. Only a visible window is returned, since a closed one can still be among the
    // children; the result is null when none opened.
    auto janela_de = [&](const QString& texto) -> QDialog* {
        busca->setText(texto);
        for (auto* b : d->findChildren<QPushButton*>())
            if (b->text() == "ADICIONAR") b->click();
        QDialog* j = nullptr;
        for (auto* c : d->findChildren<QDialog*>("janela_obs_ficha"))
            if (c->isVisible()) j = c;
        return j;
    };

    QDialog* j = janela_de("Ferro 745 - Curral 4 (Machos)");
    ASSERT_TRUE(j);
    auto* caixa = j->findChild<QPlainTextEdit*>("texto_obs_ficha");
    EXPECT_EQ(caixa->toPlainText().toStdString(), "X");  // the brand's text, until the corral has its own
    caixa->clear();
    for (auto* b : j->findChildren<QPushButton*>())
        if (b->text() == "SALVAR") b->click();
    // The emptied text is stored as an entry with an empty string. Removing the key instead would
    // let the lookup fall back to "745" and print "X" again.
    EXPECT_EQ(w->observacoes_fichas_curral, (Json{{"745", "X"}, {"745||4||MACHO", ""}}));

    j = janela_de("Ferro 745 - Curral 4 (Machos)");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->findChild<QPlainTextEdit*>("texto_obs_ficha")->toPlainText().toStdString(), "");
    // Closed before the next request, so the helper can find no visible window but the new one.
    j->close();
    j = janela_de("Ferro 745 - Curral 5 (Machos)");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->findChild<QPlainTextEdit*>("texto_obs_ficha")->toPlainText().toStdString(), "X");
    j->close();

    const Records registros = {{{"FERRO", "745"}, {"CURRAL", "4"}, {"MACHOS", "2"}, {"G.T.A.", "1"}},
                               {{"FERRO", "745"}, {"CURRAL", "5"}, {"MACHOS", "3"}, {"G.T.A.", "1"}}};
    // Both records have males only, so each corral contributes one sheet and the corral number is
    // enough as a key. The sheets must follow the same lookup as the window: corral 4 stops at its
    // own empty entry, corral 5 falls back to "X".
    std::map<std::string, std::string> impresso;
    for (const auto& f : ficha_curral_data::build_fichas(registros, w->observacoes_fichas_curral))
        impresso[f.curral_numero] = f.observacao_conteudo;
    EXPECT_EQ(impresso, (std::map<std::string, std::string>{{"4", ""}, {"5", "X"}}));
}

}  // namespace
