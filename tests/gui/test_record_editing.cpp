// Editing records from the grid of the real main window on the offscreen
// platform: the context menu, the double click that loads a record into the
// form, saving the edit, the lot split window, the automatic split of a mixed
// corral, the batch update of the selected rows, and the keyboard layer
// (species cycling, field shortcuts, arrow keys, Ctrl+A and range selection).
// Modal boxes and menus are answered from a zero-delay timer, which runs inside
// their own event loops.

#include <QLabel>
#include <QMenu>

#include <cstdlib>

#include "gui/wait_support.hpp"
#include "save_support.hpp"
#include "store/records/grid_rows.hpp"
#include "support/read_only_file.hpp"
#include "ui/grid/ui_ops_tree_select.hpp"

using namespace save_test;
using namespace ui;
using test_support::read_file;
using test_support::write_file;

namespace {

// The file name is the first half of a grid row id and id() adds the row, counted from 0: id(BOV,
// 2) is "CONTROLE_RASTREABILIDADE_BOVINO.csv|2", the third lot that gravar wrote.
const std::string BOV = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
const std::string GER = "CONTROLE_RASTREABILIDADE_CURRAL.csv";
std::string id(const std::string& arquivo, int linha) { return arquivo + "|" + std::to_string(linha); }

// Counts are text, as in the files, so a lot can hold a missing count or an odd spelling such as
// "12.0" and the loading code has to cope with it.
struct Lote {
    std::string ferro, curral, machos, femeas, especie = "Bovino", marca = {};
};

// The brand is repeated in the G.T.A. and the observation, so a later check can tell from one cell
// which lot it came from. The hours run 07:10, 07:11 and so on in lot order. A failed ASSERT
// leaves this helper but not the calling test.
void gravar(const fs::path& p, const std::vector<Lote>& lotes) {
    TextTable t(database::COLUNAS_CSV());
    int i = 0;
    for (const auto& l : lotes) {
        // atoll stops at the first character that is not a digit and yields 0 when there is no
        // number, so "12.0" counts as 12 and a lot without animals gets the total 0.
        const long long total = std::atoll(l.machos.c_str()) + std::atoll(l.femeas.c_str());
        t.add_named_row(TextTable::NamedCells{
            {"HORA", "07:" + std::to_string(10 + i++)}, {"CURRAL", l.curral}, {"FERRO", l.ferro},
            {"ESPÉCIE", l.especie}, {"MACHOS", l.machos}, {"FÊMEAS", l.femeas}, {"TOTAL", std::to_string(total)},
            {"NOME DA FAZENDA", "BOA VISTA"}, {"G.T.A.", "BA-" + l.ferro}, {"DATA", "10/05/2025"},
            {"OBSERVAÇÕES", "LOTE DO FERRO " + l.ferro}, {"MARCA", l.marca},
            {"TIMESTAMP_MODIFICACAO", "2025-05-10 07:00:00"}});
    }
    ASSERT_TRUE(database::safe_to_csv(t, p).ok);
}

// The day's cattle: a plain corral, a mixed corral, a lot to split, one without animals.
const std::vector<Lote> kLotes = {
    {"10", "4", "3", "2"},
    {"20", "M:3 F:7", "6", "4"},
    {"30", "7", "10", "5"},
    {"40", "8", "", ""},
};

using gui_test::Respostas;

// Tests write their extra record files first, then call abrir_com, and drive the window through
// the mouse helpers below. A Respostas object has to exist before a step that opens a menu or a
// message box, since that step returns only once the box is answered.
class EdicaoTest : public JanelaTest {
protected:
    // The cattle file is written before the window opens, so the first load already finds it. The
    // wait asks for at least as many rows as lots, because a test may have put records into other
    // files that the grid lists as well.
    void abrir_com(const std::vector<Lote>& lotes = kLotes) {
        gravar(arquivo_bovino(), lotes);
        abrir();
        QTRY_VERIFY_WITH_TIMEOUT(model()->size() >= static_cast<int>(lotes.size()), 15000);
    }
    RecordGrid* grid() { return w->treeview_dados.data(); }
    RecordGridModel* model() { return grid()->grid_model(); }
    // Returns a reference, so a missing row cannot be reported with ASSERT, which needs a void
    // function; the exception fails the test instead. Fetch the row again after each action, as
    // the tests do, because a reload may replace it.
    const GridRow& linha(const std::string& iid) {
        const GridRow* r = model()->find(iid);
        if (!r) throw std::runtime_error("sem linha " + iid);
        return *r;
    }
    // Gives viewport coordinates, which is what the mouse events sent to grid()->viewport()
    // expect.
    QPoint ponto(const std::string& iid, const char* coluna) {
        const int r = model()->row_of(iid);
        EXPECT_GE(r, 0) << iid;
        const QModelIndex idx = model()->index(r, model()->column_index(coluna));
        // Scroll first: visualRect depends on the scroll position, and a row outside the visible
        // part would give a point that the click cannot hit.
        grid()->scrollTo(idx);
        return grid()->visualRect(idx).center();
    }
    // The column matters: on a count cell of a lot with animals the double click opens the split
    // window, while on FERRO it loads the record into the form.
    void duplo_clique(const std::string& iid, const char* coluna = "FERRO") {
        QTest::mouseDClick(grid()->viewport(), Qt::LeftButton, Qt::NoModifier, ponto(iid, coluna));
    }
    void clique_direito(const std::string& iid) {
        QTest::mouseClick(grid()->viewport(), Qt::RightButton, Qt::NoModifier, ponto(iid, "FERRO"));
    }
    // With check_selecao_facil_var set, such a click adds the row to persistent_selection and
    // needs no Ctrl; the batch tests build their selection this way.
    void clique(const std::string& iid) {
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, Qt::NoModifier, ponto(iid, "FERRO"));
    }
    // Gives null while no split window is showing, so tests use it both as a pointer and as the
    // check that the window opened or closed.
    QDialog* janela_split() { return janela_visivel<QDialog>("janela_desmembramento"); }
    // Both boxes are overwritten on each call, so an amount from an earlier, refused attempt
    // cannot leak into the next one.
    void separar(const QString& machos, const QString& femeas) {
        QDialog* j = janela_split();
        ASSERT_TRUE(j);
        j->findChild<QLineEdit*>("separar_machos")->setText(machos);
        j->findChild<QLineEdit*>("separar_femeas")->setText(femeas);
        // click() runs the handler before it returns, message box included, so callers can inspect
        // r.caixas on the next line.
        botao(j, "CONFIRMAR SEPARAÇÃO")->click();
    }
    // Joins one column over all rows, which checks the row order and the untouched rows too:
    // "3|6|3||7" means that the fourth row has a blank cell and a fifth row holds 7.
    std::string coluna(const TextTable& t, const char* nome) {
        std::string out;
        for (std::size_t r = 0; r < t.row_count(); ++r) out += (r ? "|" : "") + t.get(r, nome);
        return out;
    }
    // The marker text keeps "the focus is not in a line edit" apart from "a line edit without
    // selected text", so a failure shows which one happened.
    std::string selecionado_na_caixa() {
        auto* e = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        return e ? e->selectedText().toStdString() : "<sem entrada>";
    }
};

}  // namespace

// ---- the context menu ----

TEST_F(EdicaoTest, ContextMenuOffersEditSplitAndTemplatePdf) {
    abrir_com();
    Respostas r;
    // The text of the entry to pick from the next menu; the menu is answered inside
    // clique_direito, so its list and its effect can be checked right after.
    r.escolha = "Editar Registro";
    clique_direito(id(BOV, 0));
    ASSERT_EQ(r.menus.size(), 1u);
    EXPECT_EQ(r.menus[0], (std::vector<std::string>{"Editar Registro", "-", "Desmembrar / Separar Lote...", "-",
                                                    "Gerar PDF com Template..."}));
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 0));
    EXPECT_EQ(campo("ferro")->text(), "10");

    // In multi-selection mode the row joins the selection kept across reloads.
    limpar_tudo(*w);
    // limpar_tudo has just ended the edit started from the menu. Without that, item_id_em_edicao
    // would still be set and the check below could not show that this right click began no edit.
    w->check_selecao_facil_var.set(true);
    clique(id(BOV, 2));
    r.escolha = "";
    clique_direito(id(BOV, 1));
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 1), id(BOV, 2)}));
    EXPECT_TRUE(grid()->is_selected(id(BOV, 2)));
    EXPECT_FALSE(w->item_id_em_edicao);

    r.escolha = "Desmembrar / Separar Lote...";
    clique_direito(id(BOV, 2));
    // Polled because the window may appear after the menu call has returned. It is then closed so
    // that no modal window outlives the test.
    QTRY_VERIFY_WITH_TIMEOUT(janela_split(), 15000);
    janela_split()->close();
}

// ---- loading a record for editing ----

TEST_F(EdicaoTest, DoubleClickLoadsTheRecordIntoTheFormAndMarksItsRow) {
    abrir_com();
    // Differs from the record's own text, "LOTE DO FERRO 20", so the check of the box further down
    // can tell which of the two is shown.
    w->observacoes_descida = "CHUVA FORTE NA DESCIDA";
    duplo_clique(id(BOV, 1));
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 1));
    // The whole list is compared: the edit mark is the row's sole tag, and once another record is
    // loaded the row is left with none.
    EXPECT_EQ(linha(id(BOV, 1)).tags, (std::vector<std::string>{"em_edicao"}));
    EXPECT_EQ(campo("ferro")->text(), "20");
    EXPECT_EQ(campo("gta")->text(), "BA-20");
    EXPECT_EQ(campo("fazenda")->text(), "BOA VISTA");
    EXPECT_EQ(campo("machos")->text(), "6");
    EXPECT_EQ(w->entrada_data_principal->text(), "10/05/2025");
    // The mixed corral goes to the two sex corrals; the general observation stays in the box.
    EXPECT_EQ(campo("curral_machos")->text(), "3");
    EXPECT_EQ(campo("curral_femeas")->text(), "7");
    EXPECT_EQ(campo("curral")->text(), "");
    EXPECT_EQ(w->lbl_observacoes_view->toPlainText(), "CHUVA FORTE NA DESCIDA");
    // The focus moves to the G.T.A. box some time after the load, so it is polled. The cast gives
    // both operands the same type, which QCOMPARE needs.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(campo("gta")), 15000);
    // Runs just when a picture is asked for through the environment; the resize serves the picture
    // and no check depends on it.
    if (std::getenv("TAVERNIL_SCREENSHOT_DIR")) {
        w->janela_principal->resize(1600, 900);
        QTest::qWait(200);
        guardar_imagem(w->janela_principal, "edicao_registro.png");
    }

    // Loading another record leaves one row marked; a count cell without animals only edits.
    duplo_clique(id(BOV, 3), "MACHOS");
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 3));
    EXPECT_TRUE(linha(id(BOV, 1)).tags.empty());
    // Lot 40 has no animals, so the same MACHOS cell that opens the split window for lot 30 loads
    // the record here.
    EXPECT_FALSE(janela_split());
    EXPECT_EQ(campo("curral")->text(), "8");

    // Below the last row nothing happens.
    QTest::mouseDClick(grid()->viewport(), Qt::LeftButton, Qt::NoModifier,
                       QPoint(10, grid()->viewport()->height() - 3));
    // A double click that hits no row must neither load a record nor drop the one being edited.
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 3));
}

// Loads a pig record first and a record without a usable species second, so the return to "Bovino"
// and the hiding of the mark box are real changes and not the starting state.
TEST_F(EdicaoTest, SpeciesMarkAndItsColourFollowTheLoadedRecord) {
    gravar(env.app_dir() / "CONTROLE_RASTREABILIDADE_SUINO.csv", {{"300", "20", "4", "", "Suíno", "BRANCO E VERDE"}});
    // This row holds "nan" as its species and a count written as a decimal. The form must turn
    // them into "Bovino" and "12".
    gravar(env.app_dir() / GER, {{"55", "9", "12.0", "", "nan"}});
    abrir_com();
    // Called by id instead of through a click, so the test does not depend on whether the species
    // filter lists this pig row.
    carregar_para_edicao(*w, id("CONTROLE_RASTREABILIDADE_SUINO.csv", 0));
    EXPECT_EQ(w->especie_selecionada_var.get(), "Suíno");
    ASSERT_TRUE(w->entry_marca);
    EXPECT_FALSE(w->entry_marca->isHidden());
    EXPECT_EQ(w->entry_marca->text(), "BRANCO E VERDE");
    // The colour is found although VERDE is the second word of the mark; it is the same green that
    // the grid gives to rows tagged VERDE.
    EXPECT_NE(w->entry_marca->styleSheet().indexOf("#C1E1C1"), -1) << w->entry_marca->styleSheet().toStdString();
    w->entry_marca->setText("SEM COR");
    // Recomputes the style from the text now in the box. A mark that names no known colour has to
    // lose the background, or the green of the previous record would stay.
    update_marca_color(*w);
    EXPECT_EQ(w->entry_marca->styleSheet().indexOf("background"), -1) << w->entry_marca->styleSheet().toStdString();

    carregar_para_edicao(*w, id(GER, 0));
    EXPECT_EQ(w->especie_selecionada_var.get(), "Bovino");
    EXPECT_TRUE(w->entry_marca->isHidden());
    EXPECT_EQ(campo("machos")->text(), "12");
}

// The user's own corral and observation are put aside while a record is edited. The test follows
// both: the form shows the record's corral, the file receives the record's values, and the kept
// corral comes back after the save.
TEST_F(EdicaoTest, SavingTheEditUpdatesItsRowInPlaceAndKeepsCorralAndObservation) {
    abrir_com();
    // The default corral is kept for the next lots.
    w->vars_manter_dados.at("curral").set(true);
    // No fixture lot uses corral 99, so the value can come from nowhere but the form's kept
    // corral, both here and after each save.
    campo("curral")->setText("99");
    w->lbl_observacoes_view->setPlainText("CHUVA FORTE NA DESCIDA");
    w->observacoes_descida = "CHUVA FORTE NA DESCIDA";

    duplo_clique(id(BOV, 0));
    EXPECT_EQ(campo("curral")->text(), "4");
    EXPECT_EQ(campo("curral_machos")->text(), "");
    EXPECT_EQ(campo("curral_femeas")->text(), "");
    // Changes the males of lot 10 from 3 to 4. With its 2 females the total has to be recomputed
    // from 5 to 6, which the file check below confirms.
    preencher({{"ferro", "11"}, {"machos", "4"}});
    // Taken before the save, since an edit stored as a new lot would show up as one row more.
    const int linhas = model()->size();
    enter();
    // The row changed in place.
    EXPECT_EQ(model()->size(), linhas);
    EXPECT_EQ(linha(id(BOV, 0)).values[grid_rows::C_FERRO], "11");
    EXPECT_EQ(linha(id(BOV, 0)).values[grid_rows::C_CURRAL], "4");
    EXPECT_FALSE(w->item_id_em_edicao);
    // The next lot gets the kept corral back.
    EXPECT_EQ(campo("curral")->text(), "99");
    // The grid was checked before the write was awaited, because it shows the edit at once. The
    // file may be read only after the pending saves are done.
    esperar_gravacoes();

    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), kLotes.size());
    EXPECT_EQ(t.get(0, "FERRO"), "11");
    EXPECT_EQ(t.get(0, "CURRAL"), "4");
    EXPECT_EQ(t.get(0, "MACHOS"), "4");
    EXPECT_EQ(t.get(0, "TOTAL"), "6");
    // The form's box held the general observation during the save, yet the record keeps its own
    // text.
    EXPECT_EQ(t.get(0, "OBSERVAÇÕES"), "LOTE DO FERRO 10");
    EXPECT_EQ(t.get(0, "G.T.A."), "BA-10");

    // A mixed corral is saved back as it was, the kept corral still aside.
    duplo_clique(id(BOV, 1));
    EXPECT_EQ(campo("curral")->text(), "");
    enter();
    EXPECT_EQ(campo("curral")->text(), "99");
    esperar_gravacoes();
    // The file holds the stored spelling, "M:3 F:7", and not the grid's form with a slash,
    // "M:3/F:7". The two sex corrals survive a save in which the main corral box was blank.
    EXPECT_EQ(ler_tabela(arquivo_bovino()).get(1, "CURRAL"), "M:3 F:7");
}

// ---- the lot split ----

TEST_F(EdicaoTest, SplitWindowChecksTheAmountsThenSplitsTheLot) {
    // Covers the split from refusal to success on one window: a lot without animals opens none,
    // wrong amounts leave it open and the file untouched, and a valid amount closes it.
    abrir_com();
    Respostas r;
    abrir_janela_desmembramento(*w, id(BOV, 3));
    EXPECT_EQ(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas.at(0).titulo, "Aviso");
    EXPECT_EQ(r.caixas.at(0).texto, "Este registro não possui animais para desmembrar.");
    EXPECT_FALSE(janela_split());

    // A count cell with animals opens the window.
    duplo_clique(id(BOV, 2), "MACHOS");
    QDialog* j = janela_split();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->windowTitle(), "Desmembrar Lote");
    // The window is modal for the user, yet duplo_clique has already returned while it is open, so
    // the test can go on working with it directly.
    EXPECT_TRUE(j->isModal());
    std::vector<std::string> rotulos;
    // The labels are compared as an ordered list, so a new, renamed or moved label in the window
    // makes this check fail.
    for (auto* l : j->findChildren<QLabel*>()) rotulos.push_back(l->text().toStdString());
    EXPECT_EQ(rotulos, (std::vector<std::string>{"Quantidade Disponível:", "Machos: 10  |  Fêmeas: 5",
                                                 "Separar Machos:", "Separar Fêmeas:"}));
    guardar_imagem(j, "desmembrar_lote.png");

    // Entries that must be refused. Lot 30 has 10 males and 5 females: 11 males are too many in
    // the third case, and in the fourth 2 males fit but 6 females do not. Text that is no number,
    // such as "abc", counts as no amount given.
    struct Caso {
        const char* machos;
        const char* femeas;
        const char* titulo;
        const char* texto;
    } casos[] = {
        {"", "", "Aviso", "Informe a quantidade para separar."},
        {"abc", " ", "Aviso", "Informe a quantidade para separar."},
        {"11", "", "Erro", "Quantidade de Machos (11) maior que o disponível (10)."},
        {"2", "6", "Erro", "Quantidade de Fêmeas (6) maior que o disponível (5)."},
    };
    // Kept as raw bytes, so the comparison after the loop notices even a rewrite of the file with
    // equal records in another form.
    const std::string antes = read_file(arquivo_bovino());
    for (const auto& c : casos) {
        // Cleared for each case, so the size of 1 below means exactly one message for this
        // attempt.
        r.caixas.clear();
        separar(c.machos, c.femeas);
        ASSERT_EQ(r.caixas.size(), 1u) << c.machos;
        EXPECT_EQ(r.caixas[0].titulo, c.titulo);
        EXPECT_EQ(r.caixas[0].texto, c.texto);
        EXPECT_TRUE(janela_split()) << "the window stays open";
    }
    EXPECT_EQ(read_file(arquivo_bovino()), antes);

    r.caixas.clear();
    // Splits 3 males off 10 males and 5 females. Row 2 keeps the 3 males with a total of 3, and
    // the rest, 7 males and 5 females with a total of 12, is appended as row 4 with the same brand
    // and corral.
    separar("3", "");
    ASSERT_EQ(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas[0].titulo, "Sucesso");
    EXPECT_EQ(r.caixas[0].texto, "Lote desmembrado com sucesso!");
    // The window may close a moment after the success message, so its end is polled.
    QTRY_VERIFY_WITH_TIMEOUT(!janela_split(), 15000);
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), kLotes.size() + 1);
    EXPECT_EQ(coluna(t, "FERRO"), "10|20|30|40|30");
    EXPECT_EQ(coluna(t, "MACHOS"), "3|6|3||7");
    EXPECT_EQ(coluna(t, "FÊMEAS"), "2|4|||5");
    EXPECT_EQ(coluna(t, "TOTAL"), "5|10|3|0|12");
    EXPECT_EQ(coluna(t, "CURRAL"), "4|M:3 F:7|7|8|7");
    // Both rows are in the grid, and the split record is open for editing.
    EXPECT_EQ(linha(id(BOV, 2)).values[grid_rows::C_TOTAL], "3");
    EXPECT_EQ(linha(id(BOV, 4)).values[grid_rows::C_TOTAL], "12");
    // The edit stays on row 2, which now stands for the part split off, and not on the new row
    // with the rest.
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 2));
    EXPECT_EQ(campo("machos")->text(), "3");
}

// The split touches two files here, one that takes the rest and one whose row is reduced. If the
// second write fails, the first must be undone, or the same animals would be counted twice.
TEST_F(EdicaoTest, ASplitWhoseUpdateFailsLeavesTheFilesAsTheyWere) {
    // A lot of the global file: its rest would go to the cattle file.
    gravar(env.app_dir() / GER, {{"55", "9", "10", "5"}});
    abrir_com();
    Respostas r;
    abrir_janela_desmembramento(*w, id(GER, 0));
    ASSERT_TRUE(janela_split());
    // Both files are read before the lock, as the state that has to be found again after the
    // failed split.
    const std::string bovino = read_file(arquivo_bovino()), geral = read_file(env.app_dir() / GER);
    test_support::ArquivoSomenteLeitura trava(env.app_dir() / GER);
    // Where the file can still be written despite the lock, the split would succeed and the checks
    // below would not apply.
    if (!trava.travado()) GTEST_SKIP() << "este sistema não deixa o arquivo somente leitura";

    separar("3", "");
    ASSERT_EQ(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas[0].titulo, "Erro ao atualizar lote");
    // Only the fixed closing part of the message is required; the text in front of it is left
    // open.
    EXPECT_NE(r.caixas[0].texto.find("\n\nA tabela foi recarregada porque os índices mudaram. Abra o registro "
                                     "novamente antes de tentar alterar a quantidade."),
              std::string::npos)
        << r.caixas[0].texto;
    EXPECT_EQ(read_file(arquivo_bovino()), bovino);
    EXPECT_EQ(read_file(env.app_dir() / GER), geral);
    // The window stays open after the failure, and the grid still has the 4 cattle lots plus the
    // one global record, without a row for the rest.
    EXPECT_TRUE(janela_split());
    EXPECT_EQ(model()->size(), static_cast<int>(kLotes.size()) + 1);
}

// With a corral search that names one side of a mixed lot, the double click splits the lot along
// its two corrals without asking for amounts, then opens the side searched for.
TEST_F(EdicaoTest, DoubleClickWithACorralSearchSplitsAMixedCorralByItself) {
    abrir_com();
    Respostas r;
    // "03" must find the corral stored as "M:3 F:7": leading zeros do not count in the corral
    // search.
    w->entrada_busca_curral->setText("03");
    filtrar_treeview(*w);
    // Checked first, so a search that misses the row is reported as such and not as a failed
    // split.
    ASSERT_TRUE(model()->exists(id(BOV, 1)));
    duplo_clique(id(BOV, 1));
    ASSERT_EQ(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas[0].texto, "Registro desmembrado automaticamente!");
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), kLotes.size() + 1);
    // The 6 males stay in row 1 under "M:3" and the 4 females go to the new row 4 under "F:7", so
    // the totals 6 and 4 add up to the former 10. The observation is copied to the new row.
    EXPECT_EQ(t.get(1, "CURRAL"), "M:3");
    EXPECT_EQ(t.get(1, "MACHOS"), "6");
    EXPECT_EQ(t.get(1, "FÊMEAS"), "");
    EXPECT_EQ(t.get(1, "TOTAL"), "6");
    EXPECT_EQ(t.get(4, "CURRAL"), "F:7");
    EXPECT_EQ(t.get(4, "FÊMEAS"), "4");
    EXPECT_EQ(t.get(4, "TOTAL"), "4");
    EXPECT_EQ(t.get(4, "OBSERVAÇÕES"), "LOTE DO FERRO 20");
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 1));
    EXPECT_EQ(campo("curral_machos")->text(), "3");

    // A search naming both sides (or none) only opens the record.
    limpar_tudo(*w);
    // Lot 40 lies in the plain corral 8, so there is no second side to separate and the number of
    // rows must stay at 5.
    w->entrada_busca_curral->setText("8");
    filtrar_treeview(*w);
    duplo_clique(id(BOV, 3));
    EXPECT_EQ(w->item_id_em_edicao, id(BOV, 3));
    EXPECT_EQ(ler_tabela(arquivo_bovino()).row_count(), kLotes.size() + 1);
}

// ---- the batch update ----

TEST_F(EdicaoTest, BatchUpdateConfirmsThenWritesOnlyTheChangedFields) {
    abrir_com();
    Respostas r;
    // The answer for the confirmation box; the batch test that answers No sets it the other way.
    r.botao = QMessageBox::Yes;
    w->check_selecao_facil_var.set(true);
    for (int i : {0, 1, 2}) clique(id(BOV, i));
    ASSERT_EQ(w->persistent_selection.size(), 3u);
    // A G.T.A. of "0" is an order to blank the field: the confirmation lists it without a value,
    // and the file ends with three blank cells followed by BA-40.
    preencher({{"fazenda", "SANTA RITA"}, {"curral", "14"}, {"gta", "0"}});
    enter();

    // At least one, not exactly one: the second box comes when the writes finish, and that may
    // already have happened.
    ASSERT_GE(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas[0].titulo, "Confirmar Atualização em Lote");
    EXPECT_EQ(r.caixas[0].texto,
              "Deseja atualizar 3 registros com os dados preenchidos?\n\n- G.T.A.: \n- NOME DA FAZENDA: SANTA RITA\n"
              "- CURRAL: 14");
    // The grid shows the values at once; the mixed row keeps its corral.
    EXPECT_EQ(linha(id(BOV, 0)).values[grid_rows::C_CURRAL], "14");
    EXPECT_EQ(linha(id(BOV, 1)).values[grid_rows::C_CURRAL], "M:3/F:7");
    // Selection and form are cleared as soon as the update is confirmed, before the result is
    // known.
    EXPECT_TRUE(w->persistent_selection.empty());
    EXPECT_TRUE(campo("fazenda")->text().isEmpty());

    // The second box reports the end of the writes, so the file is read only after it.
    QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 15000);
    EXPECT_EQ(r.caixas[1].titulo, "Sucesso");
    // The mixed lot counts among the 3 updated records because its farm and G.T.A. were written;
    // only its corral was left out, which is why it is also the 1 ignored.
    EXPECT_EQ(r.caixas[1].texto, "3 registros atualizados com sucesso; 1 registro(s) com curral M/F misto foram "
                                 "ignorados para evitar alterar o outro curral");
    TextTable t = ler_tabela(arquivo_bovino());
    EXPECT_EQ(coluna(t, "NOME DA FAZENDA"), "SANTA RITA|SANTA RITA|SANTA RITA|BOA VISTA");
    EXPECT_EQ(coluna(t, "G.T.A."), "|||BA-40");
    EXPECT_EQ(coluna(t, "CURRAL"), "14|M:3 F:7|14|8");
    // The form's date, species and hour were not touched: the records keep theirs.
    EXPECT_EQ(coluna(t, "DATA"), "10/05/2025|10/05/2025|10/05/2025|10/05/2025");
    EXPECT_EQ(coluna(t, "ESPÉCIE"), "Bovino|Bovino|Bovino|Bovino");
    EXPECT_EQ(coluna(t, "HORA"), "07:10|07:11|07:12|07:13");

    // A date typed and a species chosen are written, and listed.
    r.caixas.clear();
    // The first batch emptied the selection while the selection mode stayed on, so this click
    // makes a batch of one record.
    clique(id(BOV, 3));
    w->entrada_data_principal->setText("11/05/2025");
    w->especie_selecionada_var.set("Suíno");
    enter();
    ASSERT_GE(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas[0].texto,
              "Deseja atualizar 1 registros com os dados preenchidos?\n\n- DATA: 11/05/2025\n- ESPÉCIE: Suíno");
    QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 15000);
    t = ler_tabela(arquivo_bovino());
    EXPECT_EQ(t.get(3, "DATA"), "11/05/2025");
    // The record keeps its place in the cattle file although its species is now "Suíno", and its
    // hour is unchanged.
    EXPECT_EQ(t.get(3, "ESPÉCIE"), "Suíno");
    EXPECT_EQ(t.get(3, "HORA"), "07:13");
}

// Goes through the ways a batch can stop before writing: no row selected, no value filled in, and
// the answer No. The list of boxes is not cleared between them, so each step looks at the next
// index.
TEST_F(EdicaoTest, BatchUpdateAnsweredNoOrWithoutValuesChangesNothing) {
    abrir_com();
    Respostas r;
    w->check_selecao_facil_var.set(true);
    enter();
    ASSERT_EQ(r.caixas.size(), 1u);
    EXPECT_EQ(r.caixas[0].texto, "Selecione pelo menos um registro na tabela para atualizar.");
    clique(id(BOV, 0));
    enter();
    ASSERT_EQ(r.caixas.size(), 2u);
    EXPECT_EQ(r.caixas[1].texto, "Preencha algum dado no formulário para aplicar nos registros selecionados.");

    r.botao = QMessageBox::No;
    const std::string antes = read_file(arquivo_bovino());
    preencher({{"fazenda", "SANTA RITA"}});
    enter();
    ASSERT_EQ(r.caixas.size(), 3u);
    EXPECT_EQ(r.caixas[2].titulo, "Confirmar Atualização em Lote");
    // After a No, the form and the selection remain, so the user can correct a value and try
    // again.
    EXPECT_EQ(campo("fazenda")->text(), "SANTA RITA");
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 0)}));
    // There is no event to wait for when nothing should happen, so a wrongly started write gets
    // 200 ms to show itself before the file is compared.
    QTest::qWait(200);
    EXPECT_EQ(read_file(arquivo_bovino()), antes);
}

// Lots typed since the last reload are still shown under their temporary ids:
// a batch update writes them by the stored record each one became; a row whose
// lot is in no file yet stops the update before the form is cleared.
TEST_F(EdicaoTest, BatchUpdateReachesLotsTypedSinceTheLastReload) {
    abrir_com();
    preencher({{"ferro", "77"}, {"curral", "9"}, {"machos", "2"}});
    enter();
    esperar_gravacoes();
    std::string nova;
    // Finds the new row by its brand, because its temporary id is not known beforehand; brand 77
    // occurs in no fixture lot. The result is left in nova for the rest of the test.
    const auto achar = [&] {
        for (int i = 0; i < model()->size(); ++i)
            if (model()->at(i).values[grid_rows::C_FERRO] == "77") nova = model()->at(i).iid;
        return !nova.empty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(achar(), 15000);
    // The lot is already in the file but the grid has not been reloaded. A row with a stored id
    // here would make the rest of the test prove nothing about temporary ones.
    ASSERT_TRUE(grid_rows::is_temp_iid(nova)) << nova;

    Respostas r;
    w->check_selecao_facil_var.set(true);
    clique(nova);
    // Puts a temporary and a stored id into the same batch, so both ways of finding the record are
    // used together.
    clique(id(BOV, 0));
    ASSERT_EQ(w->persistent_selection.size(), 2u);
    preencher({{"fazenda", "SANTA RITA"}});
    enter();
    QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 15000);
    EXPECT_EQ(r.caixas[1].titulo, "Sucesso") << r.caixas[1].texto;
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), kLotes.size() + 1);
    // The new lot was appended after the 4 fixture lots, so it is row 4; its brand is checked
    // first to be sure that the farm was written to the right record.
    EXPECT_EQ(t.get(kLotes.size(), "FERRO"), "77");
    EXPECT_EQ(t.get(kLotes.size(), "NOME DA FAZENDA"), "SANTA RITA");
    EXPECT_EQ(t.get(0, "NOME DA FAZENDA"), "SANTA RITA");

    // A row whose lot is in no file: said at once, and the form keeps its values.
    const std::string solta =
        adicionar_linha_temporaria(*w, {"08:00", "3", "88", "", "1", "", "1", "", "", "", ""}, {}, true);
    r.caixas.clear();
    w->check_selecao_facil_var.set(true);
    clique(solta);
    ASSERT_EQ(w->persistent_selection.count(solta), 1u);
    preencher({{"fazenda", "OUTRA"}});
    enter();
    // The warning is the one box shown: the check for unsaved lots comes before the confirmation
    // question.
    ASSERT_EQ(r.caixas.size(), 1u) << r.caixas.back().titulo;
    EXPECT_EQ(r.caixas[0].titulo, "Aviso");
    EXPECT_NE(r.caixas[0].texto.find("ainda está sendo gravado"), std::string::npos) << r.caixas[0].texto;
    EXPECT_EQ(campo("fazenda")->text(), "OUTRA");
    // The selection stays as well, so the update can be repeated once the lot is in its file.
    EXPECT_EQ(w->persistent_selection.count(solta), 1u);
}

// The grid shows new values before they are written, so a failed write has to bring the stored
// values back, or the user would go on working with hours that no file holds.
TEST_F(EdicaoTest, WhenTheBatchWritesFailTheGridShowsWhatTheFilesHold) {
    abrir_com();
    Respostas r;
    w->check_selecao_facil_var.set(true);
    clique(id(BOV, 0));
    clique(id(BOV, 2));
    test_support::ArquivoSomenteLeitura trava(arquivo_bovino());
    if (!trava.travado()) GTEST_SKIP() << "este sistema não deixa o arquivo somente leitura";
    preencher({{"hora", "09:30"}});
    enter();
    ASSERT_GE(r.caixas.size(), 1u);
    EXPECT_NE(r.caixas[0].texto.find("- HORA: 09:30"), std::string::npos);
    // Proves that the new hour really was in the grid; without this step the check for 07:10 at
    // the end would pass even if the grid had not changed.
    EXPECT_EQ(linha(id(BOV, 0)).values[grid_rows::C_HORA], "09:30");

    QTRY_COMPARE_WITH_TIMEOUT(r.caixas.size(), 2u, 30000);
    EXPECT_EQ(r.caixas[1].titulo, "Erro na Atualização em Lote");
    EXPECT_FALSE(r.caixas[1].texto.empty());
    // 07:10 and 07:12 are the hours gravar gave to the first and third lots.
    EXPECT_EQ(linha(id(BOV, 0)).values[grid_rows::C_HORA], "07:10");
    EXPECT_EQ(linha(id(BOV, 2)).values[grid_rows::C_HORA], "07:12");
}

// ---- the keyboard ----

TEST_F(EdicaoTest, CtrlTabCyclesTheSpeciesAndAltKeysJumpToFields) {
    // Must exist before the window opens, since the list of species is checked right after; the
    // custom one follows the two built-in ones.
    write_file(env.app_dir() / "especies_custom.json", R"(["Caprino"])");
    abrir_com();
    ASSERT_EQ(w->especies, (std::vector<std::string>{"Bovino", "Suíno", "Caprino"}));
    QLineEdit* ferro = campo("ferro");
    std::vector<std::string> vistas;
    // Three steps over three species make a full round, so the last step also covers the wrap from
    // "Caprino" back to "Bovino".
    for (int i = 0; i < 3; ++i) {
        ferro->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
        vistas.push_back(w->especie_selecionada_var.get());
    }
    EXPECT_EQ(vistas, (std::vector<std::string>{"Suíno", "Caprino", "Bovino"}));
    EXPECT_EQ(w->especie_filtro_var.get(), "Bovino");

    campo("gta")->setText("BA-123");
    // The first value is wrapped by hand because the flags joined with | have the type
    // Qt::KeyboardModifiers, and the list needs one type for both.
    for (const Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(Qt::AltModifier), Qt::AltModifier | Qt::ShiftModifier}) {
        ferro->setFocus();
        QTest::keyClick(ferro, Qt::Key_G, mods);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(campo("gta")), 15000);
        // The jump also selects the text, so typing replaces it. The selection can come after the
        // focus and is therefore polled separately.
        QTRY_COMPARE_WITH_TIMEOUT(selecionado_na_caixa(), std::string("BA-123"), 15000);
    }
    struct Atalho {
        Qt::Key tecla;
        QWidget* alvo;
    } atalhos[] = {{Qt::Key_C, campo("curral")},        {Qt::Key_M, campo("machos")},
                   {Qt::Key_F, campo("femeas")},        {Qt::Key_R, campo("ferro")},
                   {Qt::Key_O, campo("municipio")},     {Qt::Key_X, w->entrada_busca_ferro},
                   {Qt::Key_Z, w->entrada_busca_curral}};
    for (const auto& a : atalhos) {
        // The focus starts from the G.T.A. box, which is the target of none of these shortcuts, so
        // each key has to move it.
        campo("gta")->setFocus();
        QTest::keyClick(campo("gta"), a.tecla, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), a.alvo) << QKeySequence(a.tecla).toString().toStdString();
    }
}

TEST_F(EdicaoTest, ArrowKeysMoveBetweenTheFormsFields) {
    abrir_com();
    // One key press per entry, from a field to the one that must get the focus. Where both are the
    // same, the form has no field in that direction: Down in the observation box and Up in the
    // G.T.A. box leave the focus alone.
    struct Passo {
        QWidget* de;
        Qt::Key tecla;
        QWidget* para;
    } passos[] = {
        {campo("ferro"), Qt::Key_Right, campo("hora")},
        {campo("hora"), Qt::Key_Down, campo("curral_machos")},
        {campo("gta"), Qt::Key_Right, w->entrada_data_principal},
        {w->entrada_data_principal, Qt::Key_Down, w->campos_entrada_lote.get("especie")},
        {w->campos_entrada_lote.get("especie"), Qt::Key_Down, campo("municipio")},
        {campo("curral"), Qt::Key_Down, w->lbl_observacoes_view},
        {w->lbl_observacoes_view, Qt::Key_Up, campo("curral")},
        {w->lbl_observacoes_view, Qt::Key_Down, w->lbl_observacoes_view},
        {campo("gta"), Qt::Key_Up, campo("gta")},
    };
    for (const auto& p : passos) {
        p.de->setFocus();
        QTest::keyClick(p.de, p.tecla);
        EXPECT_EQ(QApplication::focusWidget(), p.para)
            << p.de->objectName().toStdString() << " " << QKeySequence(p.tecla).toString().toStdString();
    }
    // The species box gives the focus away without changing the species.
    EXPECT_EQ(w->especie_selecionada_var.get(), "Bovino");
}

// The function returns false when it leaves the key to the grid: outside the multi-selection mode,
// and inside it while no corral is searched for.
TEST_F(EdicaoTest, CtrlAWithACorralSearchSelectsEveryListedRow) {
    abrir_com({{"1", "7", "1", ""}, {"2", "7", "2", ""}, {"3", "8", "1", ""}, {"4", "7", "1", ""}});
    EXPECT_FALSE(_treeview_ctrl_select_all_if_curral_filter(*w)) << "the toolkit's own Ctrl+A";
    w->check_selecao_facil_var.set(true);
    EXPECT_FALSE(_treeview_ctrl_select_all_if_curral_filter(*w)) << "no corral search";

    // Row 2 lies in corral 8, which the search for 7 hides. It must still be in the selection
    // after Ctrl+A, next to the three listed rows.
    w->persistent_selection.insert(id(BOV, 2));
    w->entrada_busca_curral->setText("7");
    filtrar_treeview(*w);
    ASSERT_EQ(model()->size(), 3);
    grid()->setFocus();
    QTest::keyClick(grid(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 0), id(BOV, 1), id(BOV, 2), id(BOV, 3)}));
    // The grid can select just the 3 rows it lists, while persistent_selection holds 4; the
    // current row ends on the last one listed.
    EXPECT_EQ(grid()->selected_iids().size(), 3u);
    EXPECT_EQ(grid()->currentIndex().row(), 2);
}

// Sixteen rows leave room for the up to 12 steps accepted below, so the range cannot run into the
// end of the table while the key is held.
TEST_F(EdicaoTest, CtrlArrowsSelectAGrowingRangeWhileHeld) {
    std::vector<Lote> lotes;
    for (int i = 1; i <= 16; ++i) lotes.push_back({std::to_string(i), "5", "1", ""});
    abrir_com(lotes);
    // One key event at a time, as the keyboard sends them (QTest would also press
    // and release the modifier keys around each one).
    auto tecla = [&](QEvent::Type tipo, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent e(tipo, k, mods);
        // sendEvent delivers the event before it returns, so the selection can be checked on the
        // next line without waiting.
        QApplication::sendEvent(grid(), &e);
    };
    w->check_selecao_facil_var.set(true);
    auto& st = w->feature_state<CtrlSelectState>();
    const std::string primeira = model()->at(0).iid;

    // Ctrl+Up on the first row selects it, with the rows selected before.
    clique(model()->at(5).iid);
    // The click left the focus on row 5. Moving it to the first row selects nothing, so the next
    // key shows the case where Up has no row to go to.
    grid()->set_focus_row(primeira);
    grid()->setFocus();
    tecla(QEvent::KeyPress, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{primeira, model()->at(5).iid}));
    EXPECT_EQ(grid()->currentIndex().row(), 0);
    tecla(QEvent::KeyRelease, Qt::Key_Up, Qt::ControlModifier);
    // Releasing Control, and not the arrow, ends the range: the anchor is forgotten and the next
    // Ctrl+arrow starts a new one.
    tecla(QEvent::KeyRelease, Qt::Key_Control);
    EXPECT_FALSE(st._ctrl_select_anchor_idx);

    // One step at once, the repetition after 300 ms; the keyboard's own repeat adds nothing.
    tecla(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(grid()->currentIndex().row(), 1);
    // Of the 300 ms delay more than 200 must be left, which shows that the timer started with this
    // key press.
    EXPECT_GT(w->timers.remaining_ms(st._ctrl_select_repeat_delay_job), 200);
    tecla(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(grid()->currentIndex().row(), 1);
    // With the first repeated step at about 380 ms and one each 80 ms after it, a second gives
    // some 8 steps beyond row 1, so about row 9. The bounds 6 and 12 leave room for a slow or
    // uneven timer.
    QTest::qWait(1000);
    tecla(QEvent::KeyRelease, Qt::Key_Down, Qt::ControlModifier);
    const int alcancada = grid()->currentIndex().row();
    EXPECT_GE(alcancada, 6) << "about one step every 80 ms after the first 380 ms";
    EXPECT_LE(alcancada, 12);
    QTest::qWait(200);
    EXPECT_EQ(grid()->currentIndex().row(), alcancada) << "released: no more steps";
    // The expected set is the selection from before the range, row 5, joined with the rows from
    // the anchor 0 to the one reached.
    std::set<std::string> esperado = {model()->at(5).iid};
    for (int i = 0; i <= alcancada; ++i) esperado.insert(model()->at(i).iid);
    EXPECT_EQ(w->persistent_selection, esperado);

    // Control still held: Ctrl+Up shrinks the same range back towards its anchor.
    tecla(QEvent::KeyPress, Qt::Key_Up, Qt::ControlModifier);
    tecla(QEvent::KeyRelease, Qt::Key_Up, Qt::ControlModifier);
    // One step back drops just the far end: had the range reached row 9, rows 0 to 8 would remain
    // selected.
    esperado.erase(model()->at(alcancada).iid);
    EXPECT_EQ(w->persistent_selection, esperado);
    EXPECT_EQ(st._ctrl_select_anchor_idx, std::optional<int>(0));
    tecla(QEvent::KeyRelease, Qt::Key_Control);
    EXPECT_FALSE(st._ctrl_select_anchor_idx);
    // The rows selected before the range are remembered for its duration only; kept longer, they
    // would be mixed into the next range.
    EXPECT_FALSE(st._ctrl_select_base_set);
}
