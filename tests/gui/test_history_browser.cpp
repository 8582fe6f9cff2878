// The window "Consulta de Histórico / Backups" over a history file made here:
// opened from the fixed button "CONSULTA", the date list, pages of 500, the
// typed day, the G/S/F search, the record details and the dropping of stale
// answers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "gui/modal_support.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"
#include "support/test_env.hpp"
#include "ui/documents/rh_historico.hpp"
#include "ui/documents/rh_historico_janela.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace ui;
namespace fs = std::filesystem;

namespace {

// A record as the history writer stores it.
Json registro(int i, const std::string& ferro, const std::string& gta) {
    // The minutes run from 10 to 59, so HORA keeps its two digits. The counts follow from i as
    // well: i = 4 gives CURRAL C4, 4 males, 4 females and a total of 8, the numbers the details
    // test reads back. TOTAL is stored as text of its own, so changing MACHOS afterwards leaves it
    // alone.
    return Json{{"HORA", "08:" + std::to_string(10 + i % 50)},
                {"CURRAL", "C" + std::to_string(i % 9)},
                {"FERRO", ferro},
                {"ESPÉCIE", "Bovino"},
                {"MACHOS", std::to_string(i % 7)},
                {"FÊMEAS", std::to_string(i % 5)},
                {"TOTAL", std::to_string(i % 7 + i % 5)},
                {"MUNICÍPIO (ORIGEM)", "ITABUNA - BA"},
                {"NOME DA FAZENDA", "FAZENDA BOA VISTA"},
                {"PROP. (DESTINO)", "FRIGORÍFICO"},
                {"PROP. (ORIGEM)", "JOÃO"},
                {"G.T.A.", gta}};
}

// Brands count up from 100 and every record gets a GTA: registros(1200) ends with brand 1299 and
// GTA BA-1199. Tests rely on both, since a search for G keeps all these records and one for S
// keeps none.
Json registros(int n) {
    Json l = Json::array();
    for (int i = 0; i < n; ++i) l.push_back(registro(i, std::to_string(100 + i), "BA-" + std::to_string(i)));
    return l;
}

class HistoryBrowserTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        JanelaFixture::SetUp();
        // 2026-03-03 (10 records), 2026-03-04 (1,200), 2026-03-05 (5 records in two snapshots).
        snapshot("2026-03-03", registros(10));
        snapshot("2026-03-04", registros(1200));
        // The order of these two calls matters. The second gets the higher serial and so stands
        // for the newer snapshot, which is why this day is expected to show 5 records, not 2 or 7.
        snapshot("2026-03-05", registros(2));
        snapshot("2026-03-05", registros(5));
        criar();
    }

    fs::path db() const { return env.app_dir() / "banco_rastreabilidade.db"; }

    // One snapshot row; a later call of the same day is the newer snapshot.
    void snapshot(const std::string& data_lote, const Json& recs, const std::string& especie = "Bovino") {
        auto d = sqlite_db::Database::open(db(), sqlite_db::OpenMode::ReadWriteCreate);
        // The table has to exist before the INSERT is prepared, because SQLite resolves table
        // names at that point and the file may just have been created by the line above.
        gestor_banco::_ensure_historico_table(d);
        auto st = d.prepare(
            "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
            "VALUES (?1, ?2, ?3, ?4, '2026-03-06 10:00:00')");
        // Starting from 100000 keeps the serial at six digits, so comparing the texts gives the
        // order of the calls: the first ends in 100001, the second in 100002. The update time is
        // the same in every row and cannot tell two snapshots of a day apart.
        const std::string ts = data_lote + " 08:00:00#snapshot-2026030610000" + std::to_string(100000 + ++serial_);
        st.bind(1, ts).bind(2, data_lote).bind(3, especie).bind(4, json_utils::dumps(recs));
        st.run();
    }

    // The state is looked up in the window at each call instead of being kept, so a test that
    // closes and reopens the browser reads the current pointers.
    ConsultaHistoricoState& st() { return w->feature_state<ConsultaHistoricoState>(); }

    // Opens the window as a clerk does, with the fixed button.
    void abrir() {
        // A failed ASSERT returns from this helper only; the calling test goes on, and its next
        // use of st() may then meet null pointers.
        QPushButton* b = w->frame_btn ? w->frame_btn->findChild<QPushButton*>("btn_fixo_consulta") : nullptr;
        ASSERT_TRUE(b);
        EXPECT_EQ(b->text(), "CONSULTA");
        b->click();
        ASSERT_TRUE(st().janela);
        ASSERT_TRUE(st().janela->isVisible());
    }

    QStringList datas() const {
        QStringList l;
        // st() is not const, hence the cast. A missing list gives an empty result, the same as a
        // list without dates, so this can be called while no browser is open.
        auto* lista = const_cast<HistoryBrowserTest*>(this)->st().lista_datas.data();
        for (int i = 0; lista && i < lista->count(); ++i) l << lista->item(i)->text();
        return l;
    }
    QString selecionada() {
        auto itens = st().lista_datas->selectedItems();
        return itens.isEmpty() ? QString() : itens.front()->text();
    }
    QString contador() { return st().contador ? st().contador->text() : QString(); }
    // Loading means exactly one row with this text. An error row or an empty list therefore counts
    // as finished.
    bool carregando() { return datas() == QStringList{"Carregando..."}; }
    // Both halves are needed: the dates arrive before the page of the chosen day, and the counter
    // still says "carregando" while that page is on its way.
    bool ocioso() { return !carregando() && !contador().contains("carregando"); }

    void escolher_data(const QString& data) {
        auto itens = st().lista_datas->findItems(data, Qt::MatchExactly);
        ASSERT_EQ(itens.size(), 1) << data.toStdString();
        // The rectangle is in viewport coordinates and the viewport is the widget that receives an
        // item view's mouse events, so the click goes there and not to the list itself.
        QRect r = st().lista_datas->visualItemRect(itens.front());
        QTest::mouseClick(st().lista_datas->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Replaces the text of an entry as typed: every key sends its release.
    void digitar(QLineEdit* e, const QString& texto) {
        e->setFocus();
        e->selectAll();
        // keyClicks with an empty text sends no key at all. Backspace deletes the selection and
        // still produces the key release that the browser reacts to.
        if (texto.isEmpty()) QTest::keyClick(e, Qt::Key_Backspace);
        else QTest::keyClicks(e, texto);
    }
    int linhas() { return st().tabela->topLevelItemCount(); }
    // Columns are counted with the hidden ID column as 0, so FERRO is 3. The first match wins, and
    // nullptr means that no row has the text.
    QTreeWidgetItem* linha_com(int coluna, const QString& texto) {
        for (int i = 0; i < linhas(); ++i)
            if (st().tabela->topLevelItem(i)->text(coluna) == texto) return st().tabela->topLevelItem(i);
        return nullptr;
    }
    // The label -> value lines of the open details window.
    std::vector<std::pair<std::string, std::string>> detalhes() {
        std::vector<std::pair<std::string, std::string>> out;
        if (!st().janela_detalhes) return out;
        // Each value label carries its caption in the "rotulo" property, without the colon that
        // the visible caption shows. The pairs keep the order in which findChildren meets the
        // labels, and the test compares that order too.
        for (auto* v : st().janela_detalhes->findChildren<QLabel*>("valor_detalhe"))
            out.emplace_back(v->property("rotulo").toString().toStdString(), v->text().toStdString());
        return out;
    }
    QByteArray sha256() {
        QFile f(QString::fromStdString(db().string()));
        // A file that cannot be opened gives an empty digest. Two such failures would compare
        // equal, so the caller first asserts that its starting digest is not empty.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }

    int serial_ = 0;
};

}  // namespace

TEST_F(HistoryBrowserTest, OpensFromTheFixedButtonAndPagesThroughADay) {
    abrir();
    QDialog* j = st().janela;
    EXPECT_EQ(j->windowTitle(), "Consulta de Histórico / Backups");
    EXPECT_TRUE(j->isModal());
    EXPECT_EQ(j->minimumSize(), QSize(680, 500));
    EXPECT_GE(j->width(), 680);
    EXPECT_EQ(j->parentWidget(), w->janela_principal.data());
    EXPECT_EQ(st().entrada_busca->placeholderText(), "Ferro, GTA, etc...");
    EXPECT_EQ(st().entrada_data->placeholderText(), "DD/MM/YYYY");
    EXPECT_EQ(st().combo_especie->currentText(), "Bovino");
    EXPECT_EQ(st().combo_especie->count(), 2);
    EXPECT_EQ(st().combo_especie->itemText(1), "Suíno");
    QStringList rotulos;
    for (auto* l : j->findChildren<QLabel*>()) rotulos << l->text();
    for (const char* r : {"Espécie:", "Buscar:", "Data:", "Backups Disponíveis"}) EXPECT_TRUE(rotulos.contains(r)) << r;
    EXPECT_EQ(st().btn_detalhes->text(), "+ Detalhes do Registro");
    EXPECT_EQ(st().btn_carregar_mais->text(), "Carregar mais");
    EXPECT_FALSE(st().btn_carregar_mais->isEnabled());
    QTreeWidget* t = st().tabela;
    QStringList titulos;
    for (int c = 0; c < t->columnCount(); ++c) titulos << t->headerItem()->text(c);
    EXPECT_EQ(titulos, (QStringList{"ID", "HORA", "CURRAL", "FERRO", "M", "F", "TOTAL", "G.T.A.", "FAZENDA"}));
    EXPECT_TRUE(t->isColumnHidden(0));
    // These are the widths of columns 1 to 7; the c + 1 below skips the hidden ID column. The last
    // column, FAZENDA, is left unchecked.
    const int larguras[] = {80, 100, 100, 40, 40, 60, 100};
    for (int c = 0; c < 7; ++c) EXPECT_EQ(t->columnWidth(c + 1), larguras[c]) << c;

    QTRY_COMPARE(datas(), (QStringList{"2026-03-05", "2026-03-04", "2026-03-03"}));
    // The first date is chosen and shown: the newest of its two snapshots.
    EXPECT_EQ(selecionada(), "2026-03-05");
    QTRY_COMPARE(contador(), QString("Mostrando 5 registros"));
    EXPECT_FALSE(st().btn_carregar_mais->isEnabled());

    // The day's 1,200 records come as pages of 500, 500 and 200. The button stays enabled after
    // 500 and 1,000 and goes off at 1,200, when nothing is left to fetch.
    escolher_data("2026-03-04");
    QTRY_COMPARE(contador(), QString("Mostrando 500 registros"));
    EXPECT_EQ(linhas(), 500);
    EXPECT_TRUE(st().btn_carregar_mais->isEnabled());
    EXPECT_TRUE(st().entrada_data->text().isEmpty());  // an empty date entry stays empty
    QTest::mouseClick(st().btn_carregar_mais, Qt::LeftButton);
    QTRY_COMPARE(contador(), QString("Mostrando 1000 registros"));
    EXPECT_TRUE(st().btn_carregar_mais->isEnabled());
    QTest::mouseClick(st().btn_carregar_mais, Qt::LeftButton);
    QTRY_COMPARE(contador(), QString("Mostrando 1200 registros"));
    EXPECT_FALSE(st().btn_carregar_mais->isEnabled());
    EXPECT_EQ(linhas(), 1200);
    // Rows keep their place in the shown records, across pages.
    EXPECT_EQ(t->topLevelItem(1199)->text(0), "1199");
    // Brands start at 100, so the record at place 1199 has brand 100 + 1199 = 1299. A page that
    // restarted its numbering or repeated rows would fail here.
    EXPECT_EQ(t->topLevelItem(1199)->text(3), "1299");
    // The records behind the table pile up page by page; holding just the last page would give
    // 200.
    EXPECT_EQ(st()._current_backup_data.size(), 1200u);
}

TEST_F(HistoryBrowserTest, OpensFromTheSettingsLauncherOnceAtATime) {
    QDialog* config = abrir_janela_configuracoes(*w);
    ASSERT_TRUE(config);
    QPushButton* consulta = nullptr;
    // The button is found by its caption, emoji included, so a changed caption makes the assertion
    // below fail.
    for (auto* b : config->findChildren<QPushButton*>())
        if (b->text() == "🔎  CONSULTA") consulta = b;
    ASSERT_TRUE(consulta);
    consulta->click();
    ASSERT_TRUE(st().janela);
    // The pointer is kept to compare identities: the second call has to leave this same dialog in
    // place, not build another one with equal content.
    QPointer<QDialog> primeira = st().janela;
    QTRY_COMPARE(datas(), (QStringList{"2026-03-05", "2026-03-04", "2026-03-03"}));
    abrir_janela_consulta_historico(*w);  // a second call raises the same window
    EXPECT_EQ(st().janela, primeira);
}

TEST_F(HistoryBrowserTest, ColumnsTakeTheirOtherKeysAndADashForNone) {
    Json outros = Json::array({Json{{"hora", "07:00"},
                                    {"CURRAL_REF", "C9"},
                                    {"marca", "55"},
                                    {"CURRAL_MACHOS", "3"},
                                    {"femea", "1"},
                                    {"QUANTIDADE", "4"},
                                    {"GTA", ""},
                                    {"fazenda", "SANTA FÉ"}},
                               Json{{"FERRO", "9"}}});
    // This is the newest day in the file, so the browser selects it on opening and the test needs
    // no click on the list.
    snapshot("2026-03-07", outros);
    abrir();
    QTRY_COMPARE(contador(), QString("Mostrando 2 registros"));
    auto* a = st().tabela->topLevelItem(0);
    QStringList va, vb;
    for (int c = 1; c <= 8; ++c) va << a->text(c), vb << st().tabela->topLevelItem(1)->text(c);
    // A key that is present but empty stays an empty cell, as "GTA" shows here. The dash in the
    // second row stands for records in which none of the column's keys exists.
    EXPECT_EQ(va, (QStringList{"07:00", "C9", "55", "3", "1", "4", "", "SANTA FÉ"}));
    EXPECT_EQ(vb, (QStringList{"-", "-", "9", "-", "-", "-", "-", "-"}));
}

TEST_F(HistoryBrowserTest, ATypedDayInEitherSpellingFindsItsSnapshot) {
    // This day is stored as DD/MM/YYYY while the others use YYYY-MM-DD. Both typed spellings have
    // to find it, and the list shows it as stored.
    snapshot("06/03/2026", registros(3));
    abrir();
    QTRY_VERIFY(datas().size() == 4 && ocioso());

    digitar(st().entrada_data, "04/03/2026");
    QTRY_COMPARE(datas(), QStringList{"2026-03-04"});
    QTRY_COMPARE(contador(), QString("Mostrando 500 registros"));
    EXPECT_EQ(selecionada(), "2026-03-04");
    // The listed day goes into the entry, without a new list.
    const auto pedidos = st()._history_consulta_dates_req;
    EXPECT_EQ(st().entrada_data->text(), "2026-03-04");
    // Gives a wrongly triggered list request time to appear before the counter is compared again.
    QTest::qWait(50);
    EXPECT_EQ(st()._history_consulta_dates_req, pedidos);

    for (const char* typed : {"06/03/2026", "2026-03-06"}) {
        SCOPED_TRACE(typed);
        digitar(st().entrada_data, typed);
        QTRY_COMPARE(datas(), QStringList{"06/03/2026"});
        QTRY_COMPARE(contador(), QString("Mostrando 3 registros"));
    }
    // No snapshot has this day, so the list ends empty and the rows of the day shown before must
    // be gone as well.
    digitar(st().entrada_data, "07/03/2026");
    QTRY_VERIFY(datas().isEmpty() && ocioso());
    EXPECT_EQ(linhas(), 0);
}

TEST_F(HistoryBrowserTest, SearchesOverSixLotsAndTheDetailsOfOne) {
    // Brands 7, 07, 007, 70, 745.0 and none; GTAs "BA1", "", "SEM GTA", "0", "-", "BA2".
    const char* ferros[] = {"7", "07", "007", "70", "745.0", ""};
    const char* gtas[] = {"BA1", "", "SEM GTA", "0", "-", "BA2"};
    Json seis = Json::array();
    for (int i = 0; i < 6; ++i) seis.push_back(registro(i, ferros[i], gtas[i]));
    // Lot 4 tests the fallbacks: the empty owner gives way to the other key, MARIA, and "nan"
    // appears as a dash. Its total stays 8, because it was stored before MACHOS changed.
    seis[4]["PROP. (ORIGEM)"] = "";
    seis[4]["PROPRIETARIO_ORIGEM"] = "MARIA";
    seis[4]["MACHOS"] = "nan";
    snapshot("2026-03-07", seis);
    abrir();
    QTRY_VERIFY(datas().size() == 4 && ocioso());
    digitar(st().entrada_data, "07/03/2026");
    QTRY_COMPARE(contador(), QString("Mostrando 6 registros"));

    struct Case {
        const char* busca;
        int linhas;
    } cases[] = {{"F007", 3}, {"F", 1}, {"G", 2}, {"S", 4}, {"GBA2", 1}, {"BA1", 1}, {"", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busca);
        digitar(st().entrada_busca, c.busca);
        // Being idle is not enough, as that could still be the state after the previous search.
        // The active key must carry this search text before the rows are counted.
        QTRY_VERIFY(ocioso() && st()._consulta_hist_active_key && st()._consulta_hist_active_key->busca == c.busca);
        QTRY_COMPARE(contador(), QString("Mostrando %1 registros").arg(c.linhas));
        EXPECT_EQ(linhas(), c.linhas);
    }

    // The table shows the brand as stored, "745.0", while the details show it as "745"; the row
    // therefore has to be looked up by the raw text.
    QTreeWidgetItem* alvo = linha_com(3, "745.0");
    ASSERT_TRUE(alvo);
    QRect r = st().tabela->visualItemRect(alvo);
    QTest::mouseClick(st().tabela->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(st().tabela->viewport(), Qt::LeftButton, {}, r.center());
    QTRY_VERIFY(st().janela_detalhes && st().janela_detalhes->isVisible());
    EXPECT_EQ(st().janela_detalhes->windowTitle(), "Detalhes do Registro");
    const std::vector<std::pair<std::string, std::string>> esperado = {{"Ferro / Marca", "745"},
                                                                       {"Machos", "-"},
                                                                       {"Fêmeas", "4"},
                                                                       {"Total", "8"},
                                                                       {"G.T.A.", "-"},
                                                                       {"Curral", "C4"},
                                                                       {"Fazenda", "FAZENDA BOA VISTA"},
                                                                       {"Município Origem", "ITABUNA - BA"},
                                                                       {"Proprietário Origem", "MARIA"},
                                                                       {"Proprietário Destino", "FRIGORÍFICO"}};
    EXPECT_EQ(detalhes(), esperado);
    QStringList rotulos;
    for (auto* l : st().janela_detalhes->findChildren<QLabel*>("rotulo_detalhe")) rotulos << l->text();
    EXPECT_EQ(rotulos.front(), "Ferro / Marca:");
    st().janela_detalhes->close();

    // Return on a row and the button show the same details.
    QTest::keyClick(st().tabela, Qt::Key_Return);
    QTRY_VERIFY(st().janela_detalhes && st().janela_detalhes->isVisible());
    st().janela_detalhes->close();
    QTest::mouseClick(st().btn_detalhes, Qt::LeftButton);
    QTRY_VERIFY(st().janela_detalhes && st().janela_detalhes->isVisible());
    EXPECT_EQ(detalhes().front().second, "745");
}

TEST_F(HistoryBrowserTest, ASearchWithoutADateShowsRecordsOnceADateIsChosen) {
    // The same day now exists for both species with different sizes, 5 for Bovino and 4 for Suíno,
    // so the counter tells whose records are shown.
    snapshot("2026-03-05", registros(4), "Suíno");
    abrir();
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    escolher_data("2026-03-04");
    QTRY_COMPARE(contador(), QString("Mostrando 500 registros"));

    digitar(st().entrada_busca, "G");
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    EXPECT_EQ(selecionada(), "2026-03-05");
    // Leaves time for a page that should not come; without the wait, zero rows could just mean
    // that it had not arrived yet.
    QTest::qWait(30);
    EXPECT_EQ(linhas(), 0);  // the unsearched day is no longer shown
    EXPECT_EQ(contador(), "Mostrando 0 registros");
    EXPECT_FALSE(st().btn_carregar_mais->isEnabled());
    // The selection does not change with this click, so loading cannot depend on a selection
    // change alone. All 5 records have a GTA and pass the G search, which is still in the entry.
    escolher_data("2026-03-05");  // the date already selected
    QTRY_COMPARE(contador(), QString("Mostrando 5 registros"));

    // Another species: its dates, and none of the former species' records.
    st().combo_especie->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user, so
    // the test sends the signal itself.
    emit st().combo_especie->activated(1);
    QTRY_VERIFY(datas() == QStringList{"2026-03-05"} && ocioso());
    EXPECT_EQ(linhas(), 0);
    escolher_data("2026-03-05");
    QTRY_COMPARE(contador(), QString("Mostrando 4 registros"));
}

TEST_F(HistoryBrowserTest, DetailsWithoutARowOrOnTheLoadingRow) {
    abrir();
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    st().tabela->clearSelection();
    gui_test::Aviso aviso;
    // The reply is set up before the click because the box has to be answered while the click is
    // being handled; its title and text are read on the very next line.
    gui_test::responder_aviso(&aviso);
    QTest::mouseClick(st().btn_detalhes, Qt::LeftButton);
    EXPECT_EQ(aviso.titulo, "Consulta");
    EXPECT_EQ(aviso.texto, "Selecione um registro na tabela para ver os detalhes.");

    // The request is made but its answer is neither fetched nor applied, so the loading row stays
    // in the table for the rest of the test.
    ASSERT_TRUE(_pedir_pagina(*w, true));  // the table shows its "Carregando..." row
    ASSERT_EQ(linhas(), 1);
    EXPECT_EQ(st().tabela->topLevelItem(0)->text(1), "Carregando...");
    st().tabela->topLevelItem(0)->setSelected(true);
    gui_test::Aviso erro;
    gui_test::responder_aviso(&erro);
    QTest::mouseClick(st().btn_detalhes, Qt::LeftButton);
    EXPECT_EQ(erro.titulo, "Erro");
    // rfind with position 0 tests for a prefix. The rest of the message is the error's own text
    // and is left open.
    EXPECT_EQ(erro.texto.rfind("Não foi possível carregar os detalhes: ", 0), 0u) << erro.texto;
    EXPECT_EQ(erro.icone, QMessageBox::Critical);
}

TEST_F(HistoryBrowserTest, AHostileSearchFindsNothingAndChangesNothing) {
    const QByteArray antes = sha256();
    ASSERT_FALSE(antes.isEmpty());
    abrir();
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    // The quote and the SQL behind it are expected to be treated as text to look for. No record
    // contains it, so the list ends empty, and the table must still be there for the last check.
    digitar(st().entrada_busca, "x'; DROP TABLE historico_lotes; --");
    QTRY_VERIFY(datas().isEmpty() && ocioso());
    digitar(st().entrada_data, "x' OR '1'='1");
    QTRY_VERIFY(datas().isEmpty() && ocioso());
    // The digest is taken after the browser is gone, so it covers the whole session from opening
    // to closing.
    st().janela->close();
    QTRY_VERIFY(!st().janela);
    EXPECT_EQ(sha256(), antes);
    // All four snapshots from SetUp are counted, including the older one of 2026-03-05 that the
    // browser does not show.
    EXPECT_EQ(gestor_banco::listar_backups().size(), 4u);
}

TEST_F(HistoryBrowserTest, OnlyTheLatestAnswersLand) {
    abrir();
    QTRY_VERIFY(datas().size() == 3 && ocioso());

    // Two key releases: the answer of the first, arriving last, is dropped.
    st().entrada_busca->setText("S");
    PedidoDatas primeiro = _pedir_datas(*w);
    st().entrada_busca->setText("G");
    PedidoDatas segundo = _pedir_datas(*w);
    _aplicar_datas(*w, _consultar_datas(segundo));
    QStringList depois_do_segundo = datas();
    _aplicar_datas(*w, _consultar_datas(primeiro));
    EXPECT_EQ(datas(), depois_do_segundo);
    EXPECT_EQ(datas(), (QStringList{"2026-03-05", "2026-03-04", "2026-03-03"}));
    // Typed as fast as a person types, the list ends with the last text's dates.
    digitar(st().entrada_busca, "S");
    QTest::keyClick(st().entrada_busca, Qt::Key_Backspace);
    QTest::keyClicks(st().entrada_busca, "F109");
    // Brand 109 is record 9, so a day needs at least ten records to have it. The days with 10 and
    // 1,200 qualify, the one with 5 does not.
    QTRY_VERIFY(datas() == (QStringList{"2026-03-04", "2026-03-03"}) && ocioso());

    // A page asked for before the species changed is dropped when it arrives.
    digitar(st().entrada_busca, "");
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    escolher_data("2026-03-03");
    QTRY_COMPARE(contador(), QString("Mostrando 10 registros"));
    auto pedido = _pedir_pagina(*w, true);
    ASSERT_TRUE(pedido);
    // The answer is fetched while Bovino is still chosen, so it holds real records; what makes it
    // stale is the species change that follows before it is applied.
    auto resposta = _consultar_pagina(*pedido);
    st().combo_especie->setCurrentIndex(1);
    emit st().combo_especie->activated(1);
    _aplicar_pagina(*w, resposta);
    EXPECT_TRUE(st()._current_backup_data.empty());
    EXPECT_FALSE(st()._consulta_hist_payload == resposta.snapshot);
    QTRY_VERIFY(datas().isEmpty() && ocioso());
    EXPECT_EQ(linhas(), 0);

    // A newer request stops the rows of an older page between two ticks.
    st().combo_especie->setCurrentIndex(0);
    emit st().combo_especie->activated(0);
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    escolher_data("2026-03-04");
    QTRY_COMPARE(contador(), QString("Mostrando 500 registros"));
    auto inicio = _pedir_pagina(*w, true);
    auto pagina = _consultar_pagina(*inicio);
    _aplicar_pagina(*w, pagina);
    EXPECT_EQ(linhas(), LINHAS_POR_TICK);  // the first tick ran at once
    // Passing false keeps the rows already inserted, unlike a restart, so a row count that stays
    // at one tick shows that the older page stopped. The wait below gives a leftover tick the
    // chance to run.
    ASSERT_TRUE(_pedir_pagina(*w, false));
    QTest::qWait(50);
    EXPECT_EQ(linhas(), LINHAS_POR_TICK);
}

TEST_F(HistoryBrowserTest, AnAnswerOfAClosedWindowNeverLandsInTheNextOne) {
    abrir();
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    escolher_data("2026-03-04");
    QTRY_COMPARE(contador(), QString("Mostrando 500 registros"));
    auto pedido = _pedir_pagina(*w, false);
    ASSERT_TRUE(pedido);
    // The answer is complete before the window closes. The second window then faces a valid page
    // that belongs to its predecessor, and has to refuse it although the day and species still
    // exist.
    auto resposta = _consultar_pagina(*pedido);
    st().janela->close();
    QTRY_VERIFY(!st().janela);
    abrir();
    EXPECT_TRUE(st()._current_backup_data.empty());
    _aplicar_pagina(*w, resposta);
    EXPECT_TRUE(st()._current_backup_data.empty());
    QTRY_VERIFY(datas().size() == 3 && ocioso());
    // The number is the new window's own first page, the 5 records of the newest day, with nothing
    // added from the old answer.
    EXPECT_EQ(contador(), "Mostrando 5 registros");
}

TEST_F(HistoryBrowserTest, NoDatabaseListsNothingAndADamagedOneSaysSo) {
    // A missing file is an ordinary empty history: no dates, no rows and no error line. The
    // unreadable file further down has to be told apart from it.
    fs::remove(db());
    abrir();
    QTRY_VERIFY(!carregando());
    EXPECT_TRUE(datas().isEmpty());
    EXPECT_EQ(linhas(), 0);
    st().janela->close();
    QTRY_VERIFY(!st().janela);

    // A SQLite file starts with a fixed header, which 8,192 letters x do not have, so reading it
    // as a database fails.
    test_support::write_file(db(), std::string(8192, 'x'));
    abrir();
    QTRY_VERIFY(!carregando());
    ASSERT_EQ(datas().size(), 1);
    EXPECT_TRUE(datas().front().startsWith("Erro ao ler o histórico: ")) << datas().front().toStdString();
    // The error takes the place of a date in the list, so it must not be selectable; otherwise it
    // could be chosen as a day.
    EXPECT_FALSE(st().lista_datas->item(0)->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(linhas(), 0);
}
