// The GTA context of the entry form on real widgets: the autofill from a
// stored GTA and from the record file, the completion of new records by the
// save worker, the reuse warning "GTA JÁ UTILIZADO" and the window itself.

#include <QLabel>

#include "gui/save_support.hpp"
#include "gui/wait_support.hpp"
#include "store/history_support.hpp"
#include "ui/form/gta_verificacao_dialog.hpp"
#include "ui/form/ui_ops_gta.hpp"
#include "ui/save/ui_ops_save.hpp"

using namespace save_test;
using namespace test_support;
using namespace ui;

namespace {

class GtaContextTest : public JanelaTest {
protected:
    // Types the number into the GTA entry key by key, as the typist does.
    void digitar_gta(const QString& gta) {
        auto* e = campo("gta");
        e->setFocus();
        e->clear();
        QTest::keyClicks(e, gta);
    }
    void guardar_gta(const Json& payload) {
        const Json r = db_gta::salvar_gta_guardada(payload);
        ASSERT_TRUE(r.value("success", false)) << r.dump();
    }
    QDialog* modal() { return janela_visivel<QDialog>("modal_gta_verificacao"); }
    GtaConflitoState& estado() { return _ensure_gta_conflito_state(*w); }
};

std::vector<QString> textos_dos_rotulos(QWidget* janela) {
    std::vector<QString> out;
    for (auto* l : janela->findChildren<QLabel*>()) out.push_back(l->text());
    return out;
}

bool tem(const std::vector<QString>& textos, const QString& t) {
    return std::find(textos.begin(), textos.end(), t) != textos.end();
}

db_gta::UsoGta uso(const std::string& dia, const std::string& fazenda, const std::string& ferro,
                   const std::string& total) {
    db_gta::UsoGta u;
    u.dia = u.data = dia;
    u.especie = "Bovino";
    u.fazenda = fazenda;
    u.prop_origem = "JOAO DA SILVA";
    u.prop_destino = "FRIGORIFICO";
    u.municipio = "ITABUNA";
    u.ferro = ferro;
    u.total = total;
    return u;
}

}  // namespace

// ---- autofill ----

TEST_F(GtaContextTest, AStoredGtaFillsTheEmptyFieldsAndSwitchesTheSpecies) {
    guardar_gta({{"gta", "55.443-2"},
                 {"fazenda", "Fazenda Estrela"},
                 {"prop_origem", "ANA"},
                 {"municipio", "ITABUNA - BA"},
                 {"prop_destino", "FRIGO SUL"},
                 {"especie", "suíno"}});
    abrir();
    campo("prop_origem")->setText("JOAO");
    digitar_gta("554432");
    QTRY_COMPARE_WITH_TIMEOUT(campo("fazenda")->text(), QString("FAZENDA ESTRELA"), 15000);
    EXPECT_EQ(campo("prop_origem")->text(), "JOAO") << "a typed field is never changed";
    EXPECT_EQ(campo("municipio")->text(), "ITABUNA - BA");
    EXPECT_EQ(campo("prop_destino")->text(), "FRIGO SUL");
    EXPECT_EQ(w->especie_selecionada_var.get(), "Suíno");
}

TEST_F(GtaContextTest, TheRecordFileGivesTheFirstRowOfTheNumberAndOnlyTheLatestRequestApplies) {
    write_file(arquivo_bovino(),
               "FERRO,G.T.A.,NOME DA FAZENDA,PROP. (ORIGEM),MUNICIPIO (ORIGEM),PROP. (DESTINO)\r\n"
               "1,640388.0,PRIMEIRA,ANA,ITAPE,FRIGO\r\n"
               "2,640388,SEGUNDA,BIA,ILHEUS,FRIGO\r\n"
               "3,99,TERCEIRA,CARLA,UNA,FRIGO\r\n");
    abrir();
    digitar_gta("640388");
    QTRY_COMPARE_WITH_TIMEOUT(campo("fazenda")->text(), QString("PRIMEIRA"), 15000);
    EXPECT_EQ(campo("municipio")->text(), "ITAPE");

    // A result for a request that was overtaken, or for a number no longer in the form, is dropped.
    for (const char* k : {"fazenda", "prop_origem", "municipio", "prop_destino"}) campo(k)->clear();
    _bg_autofill_from_gta(*w, w->_gta_autofill_req_id - 1, "99", "Bovino");
    _bg_autofill_from_gta(*w, w->_gta_autofill_req_id, "99", "Bovino");
    QTest::qWait(100);
    EXPECT_TRUE(campo("fazenda")->text().isEmpty());
    _bg_autofill_from_gta(*w, w->_gta_autofill_req_id, "640388", "Bovino");
    QTRY_COMPARE_WITH_TIMEOUT(campo("fazenda")->text(), QString("PRIMEIRA"), 15000);
}

TEST_F(GtaContextTest, AStoredGtaWithEmptyFieldsFillsNothingButTheWorkerCompletesFromTheFile) {
    guardar_gta({{"gta", "777"}});
    write_file(arquivo_bovino(),
               "FERRO,G.T.A.,NOME DA FAZENDA,PROP. (ORIGEM),MUNICÍPIO (ORIGEM),PROP. (DESTINO),ESPÉCIE\r\n"
               "1,777,DO ARQUIVO,ANA,ITAPE,FRIGO,Bovino\r\n");
    abrir();
    digitar_gta("777");
    QTest::qWait(500);
    EXPECT_TRUE(campo("fazenda")->text().isEmpty());

    campo("prop_destino")->setText("OUTRO DESTINO");
    preencher({{"ferro", "2"}});
    enter();
    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 2u);
    EXPECT_EQ(t.get(1, "NOME DA FAZENDA"), "DO ARQUIVO");
    EXPECT_EQ(t.get(1, "MUNICÍPIO (ORIGEM)"), "ITAPE");
    EXPECT_EQ(t.get(1, "PROP. (DESTINO)"), "OUTRO DESTINO");
}

// A look-up still on its way when the form is cleared or saved never reaches
// the next lot: the cleared form stays empty, and a lot typed next with an
// unknown number is stored with its own (empty) context.
TEST_F(GtaContextTest, ClearingOrSavingDropsTheLookUpsStillOnTheirWay) {
    guardar_gta({{"gta", "554432"},
                 {"fazenda", "FAZENDA VELHA"},
                 {"prop_origem", "ANA"},
                 {"municipio", "ITABUNA"},
                 {"prop_destino", "FRIGO SUL"}});
    abrir();
    const auto contexto_vazio = [&] {
        for (const char* k : {"fazenda", "prop_origem", "municipio", "prop_destino"})
            if (!campo(k)->text().isEmpty()) return false;
        return true;
    };

    // (a) Escape with the cursor still in "G.T.A." once the context came in.
    digitar_gta("554432");
    QTRY_COMPARE_WITH_TIMEOUT(campo("fazenda")->text(), QString("FAZENDA VELHA"), 15000);
    QTest::keyClick(campo("gta"), Qt::Key_Escape);
    EXPECT_TRUE(campo("gta")->text().isEmpty());
    EXPECT_TRUE(contexto_vazio());
    QTest::qWait(600);
    EXPECT_TRUE(contexto_vazio()) << "the old GTA's context came back: " << campo("fazenda")->text().toStdString();

    // (b) The number and Enter at once, as a scanner types it.
    digitar_gta("554432");
    campo("ferro")->setText("7");
    QTest::keyClick(campo("gta"), Qt::Key_Return);
    esperar_gravacoes();
    QTest::qWait(600);
    EXPECT_TRUE(campo("gta")->text().isEmpty());
    EXPECT_TRUE(contexto_vazio()) << "the cleared form was refilled: " << campo("fazenda")->text().toStdString();

    // The next lot, with a number nobody knows, keeps its own context.
    digitar_gta("999");
    campo("ferro")->setText("8");
    QTest::qWait(300);
    enter();
    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 2u);
    EXPECT_EQ(t.get(0, "NOME DA FAZENDA"), "FAZENDA VELHA") << "the first lot is completed from its GTA";
    EXPECT_EQ(t.get(1, "G.T.A."), "999");
    for (const char* c : {"NOME DA FAZENDA", "PROP. (ORIGEM)", "MUNICÍPIO (ORIGEM)", "PROP. (DESTINO)"})
        EXPECT_EQ(t.get(1, c), "") << c;
}

// A municipality the autofill or "Salvar mesmo assim" fills shows its number,
// as one typed does.
TEST_F(GtaContextTest, AFilledMunicipalityShowsItsNumber) {
    abrir();
    ASSERT_TRUE(w->entry_numero_cidade) << "the numbered municipality table ships with the program";
    gta_context::Contexto ctx;
    ctx["MUNICÍPIO (ORIGEM)"] = "TEOFILÂNDIA - BA";
    _apply_gta_context_to_form(*w, ctx);
    EXPECT_EQ(campo("municipio")->text(), "TEOFILÂNDIA - BA");
    EXPECT_EQ(w->entry_numero_cidade->text(), "2");

    campo("municipio")->clear();
    w->entry_numero_cidade->clear();
    db_gta::UsoGta u = uso("2024-05-03", "A", "1", "10");
    u.municipio = "Teofilândia - BA";
    _preencher_campos_da_gta(*w, u);
    EXPECT_EQ(w->entry_numero_cidade->text(), "2");
}

// ---- the reuse warning ----

TEST_F(GtaContextTest, AGtaUsedYesterdayAsksUntilConfirmedAndThenSaves) {
    history_test::add_snapshot(env.app_dir() / "banco_rastreabilidade.db", history_test::days_ago(1), "Bovino",
                               Json::array({history_test::lot("640388", "C2", "33", "15")}));
    abrir();

    // Typing the number: the window opens 300 ms after the last key.
    digitar_gta("640388");
    QTRY_VERIFY_WITH_TIMEOUT(modal(), 15000);
    EXPECT_EQ(modal()->windowTitle(), "GTA JÁ UTILIZADO");
    EXPECT_TRUE(estado()._gta_modal_aberto);
    QTest::mouseClick(botao(modal(), "Cancelar"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!estado()._gta_modal_aberto, 15000);
    EXPECT_FALSE(modal());
    EXPECT_FALSE(estado().janela) << "the callback runs once the window is gone";

    // Cancelled: silent while the same number is typed again...
    _schedule_gta_verificar_ui(*w);
    QTest::qWait(600);
    EXPECT_FALSE(modal());

    // ...but Enter asks again and saves nothing.
    preencher({{"ferro", "12"}, {"fazenda", "TYPED FARM"}});
    enter();
    ASSERT_TRUE(modal());
    EXPECT_EQ(w->_save_queue->unfinished(), 0u);
    EXPECT_EQ(campo("ferro")->text(), "12");

    // "Salvar mesmo assim" fills the form from the newest use and saves nothing either.
    QTest::mouseClick(botao(modal(), "Salvar mesmo assim"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!estado()._gta_modal_aberto, 15000);
    EXPECT_EQ(campo("fazenda")->text(), "FAZENDA BOA VISTA");
    EXPECT_EQ(campo("prop_origem")->text(), "JOAO");
    EXPECT_EQ(campo("municipio")->text(), "ITABUNA");
    EXPECT_EQ(campo("prop_destino")->text(), "FRIGORIFICO");
    EXPECT_FALSE(fs::exists(arquivo_bovino()));

    // The next Enter of that number and day goes through without asking.
    enter();
    EXPECT_FALSE(modal());
    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.get(0, "G.T.A."), "640388");
    EXPECT_EQ(t.get(0, "FERRO"), "12");
    EXPECT_EQ(t.get(0, "NOME DA FAZENDA"), "FAZENDA BOA VISTA");

    // Another number and back again: the confirmation is gone.
    digitar_gta("1");
    _schedule_gta_verificar_ui(*w);
    digitar_gta("640388");
    QTRY_VERIFY_WITH_TIMEOUT(modal(), 15000);
    modal()->close();
    QTRY_VERIFY_WITH_TIMEOUT(!estado()._gta_modal_aberto, 15000);
}

TEST_F(GtaContextTest, AtMostOneVerificationWindowIsOpen) {
    abrir();
    const std::vector<db_gta::UsoGta> usos = {uso("2024-05-03", "A", "1", "10")};
    _abrir_modal_gta_verificacao(*w, "123", "03/06/2024", usos);
    QPointer<QDialog> primeira = modal();
    ASSERT_TRUE(primeira);
    _abrir_modal_gta_verificacao(*w, "456", "03/06/2024", usos);
    int abertas = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "modal_gta_verificacao" && top->isVisible()) ++abertas;
    EXPECT_EQ(abertas, 1);
    primeira->close();
    QTRY_VERIFY_WITH_TIMEOUT(!estado()._gta_modal_aberto, 15000);
    EXPECT_EQ(estado()._gta_conflito_bloqueado.count({"123", "03/06/2024"}), 1u);
}

// ---- the window ----

TEST(GtaVerificationWindow, ListsTheUsesWithTheNewestDayAndCounts) {
    test_support::TestEnv env;
    QWidget pai;
    pai.resize(1200, 800);
    pai.show();
    const std::vector<db_gta::UsoGta> usos = {uso("2024-05-03", "FAZENDA BOA VISTA DO RIO PARDO", "12", "15"),
                                             uso("2024-05-03", "FAZENDA BOA VISTA", "13", "4"),
                                             uso("01/05/2024", "SANTA RITA", "7", "9")};
    std::vector<std::pair<bool, bool>> chamadas;  // (answer, window already gone)
    QPointer<QDialog> dlg;
    dlg = abrir_modal_gta_verificacao(&pai, "640388", "04/05/2024", usos, [&](bool ok) {
        chamadas.emplace_back(ok, dlg.isNull());
    });
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->windowTitle(), "GTA JÁ UTILIZADO");
    EXPECT_EQ(dlg->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize()) << "not resizable";

    const auto textos = textos_dos_rotulos(dlg);
    for (const QString& t : {QString("⚠  GTA JÁ UTILIZADO EM OUTRO DIA"), QString("Nº da GTA:"), QString("640388"),
                             QString("Data do registro:"), QString("03/05/2024"),
                             QString("Este número de GTA foi encontrado em lançamentos de outros dias (últimos 30 dias)."),
                             QString("Data"), QString("Espécie"), QString("Fazenda"), QString("Origem"),
                             QString("Destino"), QString("Município"), QString("Ferro"), QString("Qtd"),
                             QString("01/05/2024"), QString("SANTA RITA"),
                             QString("Ocorrências em 3 registro(s) / 2 dia(s) diferente(s)."),
                             QString("Para prosseguir, confirme abaixo:")})
        EXPECT_TRUE(tem(textos, t)) << t.toStdString();
    // The first row is drawn on the very light grey, the second on white.
    for (auto* l : dlg->findChildren<QLabel*>()) {
        if (l->text() == "12") {
            EXPECT_TRUE(l->styleSheet().contains("#f8fafc")) << l->styleSheet().toStdString();
        }
        if (l->text() == "13") {
            EXPECT_TRUE(l->styleSheet().contains("#ffffff")) << l->styleSheet().toStdString();
        }
    }
    ASSERT_TRUE(botao(dlg, "Salvar mesmo assim"));
    ASSERT_TRUE(botao(dlg, "Cancelar"));
    dlg->resize(dlg->size());
    QTest::qWait(50);
    guardar_imagem(dlg, "gta_ja_utilizado.png");

    // Closing by the frame answers false, once, after the window is gone.
    dlg->close();
    QTRY_COMPARE_WITH_TIMEOUT(chamadas.size(), 1u, 15000);
    EXPECT_EQ(chamadas[0], std::make_pair(false, true));
    QTest::qWait(50);
    EXPECT_EQ(chamadas.size(), 1u);
}

TEST(GtaVerificationWindow, WithoutUsesShowsADashAndTheEmptyLine) {
    QWidget pai;
    pai.show();
    int chamadas = 0;
    QPointer<QDialog> dlg = abrir_modal_gta_verificacao(&pai, "1", "", {}, [&](bool ok) {
        ++chamadas;
        EXPECT_TRUE(ok);
        throw std::runtime_error("falha no chamador");
    });
    const auto textos = textos_dos_rotulos(dlg);
    EXPECT_TRUE(tem(textos, "—"));
    EXPECT_TRUE(tem(textos, "Nenhuma ocorrência encontrada nos últimos 30 dias."));
    EXPECT_TRUE(tem(textos, "Ocorrências em 0 registro(s) / 0 dia(s) diferente(s)."));
    QTest::mouseClick(botao(dlg, "Salvar mesmo assim"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(chamadas, 1, 15000);
    EXPECT_TRUE(dlg.isNull());
}

TEST(GtaVerificationWindow, DaysAreShownDayFirst) {
    EXPECT_EQ(_fmt_data("2024-05-03"), "03/05/2024");
    EXPECT_EQ(_fmt_data("03/05/2024"), "03/05/2024");
    EXPECT_EQ(_fmt_data("ontem"), "ontem");
    EXPECT_EQ(_fmt_data(""), "");
}
