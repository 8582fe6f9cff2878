// The day's statistics bar, the "RESUMO DO DIA" box and the "Itens
// Selecionados" window on real widgets.

#include <QCheckBox>
#include <QLabel>
#include <QTreeWidget>

#include "gui/save_support.hpp"
#include "gui/wait_support.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/save/ui_ops_save.hpp"

using namespace save_test;
using namespace test_support;
using namespace ui;

namespace {

// Adds two helpers to the window fixture. The counts reach the labels some time after the call
// that asks for them, so the tests poll the bar instead of reading it once.
class StatisticsTest : public JanelaTest {
protected:
    // The order is fixed and the tests index into it: [0] is the title, [1] the total. The total
    // stands twice, at [1] and at the end, because two separate labels show it and both must
    // agree.
    std::vector<QString> barra() {
        return {w->lbl_stats_titulo->text(),  w->lbl_total_animais->text(), w->lbl_com_gta->text(),
                w->lbl_sem_gta->text(),       w->lbl_resumo_machos->text(), w->lbl_resumo_femeas->text(),
                w->lbl_resumo_total_widget->text()};
    }
    void escolher_especie(const std::string& especie) {
        w->especie_selecionada_var.set(especie);
        atualizar_estatisticas(*w);
    }
};

// A cattle file with every way a count and a GTA are written: decimal commas,
// text, a GTA of "0" and one with blanks around it.
constexpr const char* kBovinos =
    "FERRO,MACHOS,FÊMEAS,TOTAL,G.T.A.\r\n"
    "1,3,4,7,123\r\n"
    "2,\"2,9\",1,3,\r\n"
    "3,abc,5,5,0\r\n"
    "4,10,0,10, X1 \r\n";

}  // namespace

// Expected from kBovinos: males 3 + 2 + 0 + 10 = 15 ("2,9" loses its decimals, "abc" counts 0),
// females 4 + 1 + 5 + 0 = 10, total 7 + 3 + 5 + 10 = 25. The GTAs 123 and X1 give 7 + 10 = 17
// animals with one; the empty GTA and "0" give 3 + 5 = 8 without.
TEST_F(StatisticsTest, TheBarCountsTheSpeciesFileAndFollowsSavesAndSpecies) {
    write_file(arquivo_bovino(), kBovinos);
    write_file(env.app_dir() / "CONTROLE_RASTREABILIDADE_SUINO.csv", "MACHOS,FEMEAS,GTA\r\n2,3,\r\n1,1,55\r\n");
    abrir();
    QTRY_COMPARE_WITH_TIMEOUT(barra(),
                              (std::vector<QString>{"Estatísticas (Bovino):", "Total: 25", "Com GTA: 17", "Sem GTA: 8",
                                                    "Machos: 15", "Fêmeas: 10", "Total: 25"}),
                              15000);

    // Two quick saves: counted once written.
    preencher({{"gta", "900"}, {"ferro", "5"}, {"machos", "2"}});
    enter();
    // No GTA is filled in this time, so this animal counts without one: 17 + 2 = 19 with, 8 + 1 =
    // 9 without. The 900 of the first save does not carry over.
    preencher({{"ferro", "6"}, {"femeas", "1"}});
    enter();
    esperar_gravacoes();
    agendar_atualizacao_estatisticas(*w);
    QTRY_COMPARE_WITH_TIMEOUT(barra(),
                              (std::vector<QString>{"Estatísticas (Bovino):", "Total: 28", "Com GTA: 19", "Sem GTA: 9",
                                                    "Machos: 17", "Fêmeas: 11", "Total: 28"}),
                              15000);
    if (std::getenv("TAVERNIL_SCREENSHOT_DIR")) {
        w->janela_principal->showNormal();
        w->janela_principal->resize(1920, 1080);
        QTest::qWait(300);
        guardar_imagem(w->janela_principal, "janela_apos_salvar.png");
    }

    // A file without a total column counts males plus females.
    escolher_especie("Suíno");
    // Waits on the title alone; the full comparison that follows relies on title and numbers
    // changing together.
    QTRY_COMPARE_WITH_TIMEOUT(barra()[0], QString("Estatísticas (Suíno):"), 15000);
    EXPECT_EQ(barra(), (std::vector<QString>{"Estatísticas (Suíno):", "Total: 7", "Com GTA: 2", "Sem GTA: 5",
                                             "Machos: 3", "Fêmeas: 4", "Total: 7"}));

    escolher_especie("Observações");
    QTRY_COMPARE_WITH_TIMEOUT(barra()[0], QString("Estatísticas (Observações):"), 15000);
    EXPECT_EQ(barra()[1], "Total: 0");
    escolher_especie("");
    QTRY_COMPARE_WITH_TIMEOUT(barra()[0], QString("Selecione uma espécie"), 15000);
    EXPECT_EQ(barra()[1], "Total: 0") << "the other labels keep their texts";
}

TEST_F(StatisticsTest, ThePollNoticesANewerRecordFile) {
    abrir();
    QTest::qWait(400);
    // No record file yet: nothing counted (the start-up species change may
    // already have named the species in the title).
    EXPECT_NE(w->lbl_total_animais->text(), QString("Total: 25"));
    // The file appears after the window has opened, and one poll pass is then run by hand instead
    // of waiting for its timer.
    write_file(arquivo_bovino(), kBovinos);
    loop_atualizacao_automatica(*w);
    EXPECT_GT(w->last_csv_mtime, 0);
    QTRY_COMPARE_WITH_TIMEOUT(w->lbl_total_animais->text(), QString("Total: 25"), 15000);
    const auto* st = w->find_feature_state<EstatisticasState>();
    ASSERT_TRUE(st);
    // The pass arms its successor: more than 100 seconds must still remain after the wait above.
    EXPECT_GT(w->timers.remaining_ms(st->loop_after_id), 100000);
}

TEST_F(StatisticsTest, TheSelectionSummarySumsTheSelectedRows) {
    abrir();
    QTest::mouseClick(w->chk_multiplas_selecoes, Qt::LeftButton);
    ASSERT_TRUE(w->check_selecao_facil_var.get());
    auto* janela = janela_visivel("janela_resumo_selecao");
    ASSERT_TRUE(janela);
    EXPECT_EQ(janela->windowTitle(), "Itens Selecionados");
    EXPECT_EQ(janela->size(), QSize(350, 400));
    auto* tabela = qobject_cast<QTreeWidget*>(w->tree_resumo.data());
    ASSERT_TRUE(tabela);
    EXPECT_EQ(tabela->headerItem()->text(0), "Ferro");
    EXPECT_EQ(tabela->headerItem()->text(3), "Total");
    EXPECT_EQ(w->lbl_resumo_total->text(), "Nenhum registro selecionado");

    // The summary finds a selected row through this cache, so the id here and the one in
    // persistent_selection must be the same text.
    w->_row_cache_by_iid.put("CONTROLE_RASTREABILIDADE_BOVINO.csv|0",
                             {{"FERRO", "12"}, {"MACHOS", "3"}, {"FÊMEAS", "4"}, {"TOTAL", "7"}, {"QUANTIDADE", "7"}});
    w->persistent_selection = {"CONTROLE_RASTREABILIDADE_BOVINO.csv|0"};
    atualizar_resumo_selecao(*w);
    QTRY_COMPARE_WITH_TIMEOUT(w->lbl_resumo_total->text(), QString("1 registro selecionado\nMachos 3 | Fêmeas 4 = 7"),
                              15000);
    ASSERT_EQ(tabela->topLevelItemCount(), 1);
    EXPECT_EQ(tabela->topLevelItem(0)->text(3), "7");

    // A temporary row without a total, a row with only a total, a city header,
    // and counts written 1,5 and M:5.
    w->_temp_row_meta["temp|1|1"] = {{"08:00", "C1", "8.0", "", "3", "4", "", "", "", "", ""}, "Bovino"};
    w->_row_cache_by_iid.put("CONTROLE_RASTREABILIDADE_BOVINO.csv|1", {{"FERRO", "20"}, {"QUANTIDADE", "5"}});
    w->_row_cache_by_iid.put("CONTROLE_RASTREABILIDADE_BOVINO.csv|2",
                             {{"FERRO", "21"}, {"MACHOS", "1,5"}, {"FÊMEAS", "M:5"}});
    w->persistent_selection = {"CONTROLE_RASTREABILIDADE_BOVINO.csv|0", "temp|1|1", "CONTROLE_RASTREABILIDADE_BOVINO.csv|1",
                               "CONTROLE_RASTREABILIDADE_BOVINO.csv|2", "city|ITABUNA"};
    atualizar_resumo_selecao(*w);
    // Males 3 + 3 + 0 + 1 = 7 and females 4 + 4 + 0 + 5 = 13. The last figure is their sum, 20,
    // not that of the Total column, 7 + 7 + 5 + 6 = 25: the row with just a QUANTIDADE of 5 adds
    // nothing here. The city header is not counted as a record.
    QTRY_COMPARE_WITH_TIMEOUT(w->lbl_resumo_total->text(),
                              QString("4 registros selecionados\nMachos 7 | Fêmeas 13 = 20"), 15000);
    // Keyed by Ferro, so the comparison does not depend on the order of the rows; it needs the
    // Ferro values to differ.
    std::map<QString, QStringList> linhas;
    for (int i = 0; i < tabela->topLevelItemCount(); ++i) {
        auto* it = tabela->topLevelItem(i);
        linhas[it->text(0)] = {it->text(1), it->text(2), it->text(3)};
    }
    EXPECT_EQ(linhas, (std::map<QString, QStringList>{{"12", {"3", "4", "7"}},
                                                      {"8", {"3", "4", "7"}},
                                                      {"20", {"0", "0", "5"}},
                                                      {"21", {"1", "5", "6"}}}));

    // Closed by the window manager: the multi-selection mode ends with it.
    janela->close();
    QApplication::processEvents();
    EXPECT_FALSE(w->check_selecao_facil_var.get());
    EXPECT_FALSE(w->chk_multiplas_selecoes->isChecked());
    EXPECT_TRUE(w->persistent_selection.empty());
    EXPECT_FALSE(w->janela_resumo_selecao);
}
