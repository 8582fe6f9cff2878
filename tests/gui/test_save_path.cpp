// The save path on real widgets: the record a typed lot becomes and the file it
// lands in, the temporary grid rows, the order of many quick saves, a write
// that keeps failing, edits, and the clearing of the form.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>

#include <fstream>

#include "gui/save_support.hpp"
#include "gui/wait_support.hpp"
#include "store/pending_saves.hpp"
#include "ui/form/ui_ops_formulario.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"
#include "ui/save/ui_ops_save.hpp"

using namespace save_test;
using namespace test_support;
using namespace ui;

namespace {

class SavePathTest : public JanelaTest {
protected:
    RecordGridModel* grade() { return w->treeview_dados->grid_model(); }
    std::string linha_do_ferro(const std::string& ferro) {
        for (int i = 0; i < grade()->size(); ++i)
            if (grade()->at(i).values[2] == ferro) return grade()->at(i).iid;
        ADD_FAILURE() << "sem linha do ferro " << ferro;
        return "";
    }
    std::vector<std::string> coluna(const TextTable& t, const char* nome) {
        std::vector<std::string> out;
        for (std::size_t r = 0; r < t.row_count(); ++r) out.push_back(t.get(r, nome));
        return out;
    }
    fs::path arquivo_pendentes() const { return env.app_dir() / "salvamentos_pendentes.json"; }
};

// The file refuses writes: read-only, and for the superuser (who writes through
// permissions) also immutable. False when this machine cannot make it so.
bool travar(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::geteuid() == 0) {
        const int fd = ::open(p.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    return !std::ofstream(p, std::ios::app).is_open();
}

void destravar(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
}

struct ArquivoTravado {
    fs::path p;
    ~ArquivoTravado() { destravar(p); }
};

std::string hoje() { return QDateTime::currentDateTime().toString("dd/MM/yyyy").toStdString(); }

}  // namespace

// ---- the record and its file ----

TEST_F(SavePathTest, FirstCattleLotCreatesTheSpeciesFileWithTheFormsKeyOrder) {
    abrir();
    preencher({{"gta", "123456"}, {"fazenda", "BOA VISTA"}, {"ferro", "7"}, {"machos", "0"}, {"femeas", "12"}});
    enter();
    // A lot with only its two corrals: the mixed corral, no counts.
    preencher({{"curral_machos", "3"}, {"curral_femeas", "4"}});
    enter("curral_femeas");
    esperar_gravacoes();

    const std::string bytes = read_file(arquivo_bovino());
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")),
              "MARCA,FERRO,HORA,CURRAL_MACHOS,CURRAL_FEMEAS,CURRAL,OBSERVACOES,G.T.A.,NOME DA FAZENDA,"
              "PROP. (ORIGEM),RESP. RECEBIMENTO,PROP. (DESTINO),MUNICÍPIO (ORIGEM),ESPÉCIE,MACHOS,FÊMEAS,"
              "OBSERVAÇÕES,TOTAL,DATA,TIMESTAMP_MODIFICACAO,TIMESTAMP_GTA");
    std::size_t linhas = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        ++linhas;
        EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "linha " << linhas << " sem CR LF";
    }
    EXPECT_EQ(linhas, 3u);

    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 2u);
    EXPECT_EQ(t.get(0, "MACHOS"), "");
    EXPECT_EQ(t.get(0, "FÊMEAS"), "12");
    EXPECT_EQ(t.get(0, "TOTAL"), "12");
    EXPECT_EQ(t.get(0, "G.T.A."), "123456");
    EXPECT_EQ(t.get(0, "ESPÉCIE"), "Bovino");
    EXPECT_EQ(t.get(0, "DATA"), hoje());
    EXPECT_FALSE(t.get(0, "TIMESTAMP_GTA").empty());
    EXPECT_EQ(t.get(1, "CURRAL"), "M:3 F:4");
    EXPECT_EQ(t.get(1, "MACHOS"), "");
    EXPECT_EQ(t.get(1, "FÊMEAS"), "");
    EXPECT_EQ(t.get(1, "TOTAL"), "0");
    EXPECT_EQ(t.get(1, "G.T.A."), "") << "the GTA is not kept without its keep box";

    // Both rows were shown at once, in one batch on top in the order saved,
    // with the records' own texts.
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 2, 15000);
    const GridRow& primeira = grade()->at(0);
    const GridRow& segunda = grade()->at(1);
    EXPECT_EQ(primeira.iid.rfind("temp|", 0), 0u);
    EXPECT_EQ((std::vector<std::string>(primeira.values.begin() + 2, primeira.values.begin() + 7)),
              (std::vector<std::string>{"7", "", "", "12", "12"}));
    EXPECT_EQ(primeira.values[10], "123456");
    EXPECT_EQ(segunda.values[1], "M:3 F:4");
    EXPECT_EQ(segunda.values[6], "");
    EXPECT_EQ(w->_temp_row_meta.at(primeira.iid).values, primeira.values);
    EXPECT_EQ(w->_temp_row_meta.at(primeira.iid).especie, "Bovino");

    // The form is ready for the next lot: brand entry focused, date today, hour filled.
    EXPECT_TRUE(campo("ferro")->text().isEmpty());
    EXPECT_TRUE(campo("fazenda")->text().isEmpty());
    EXPECT_EQ(w->entrada_data_principal->text().toStdString(), hoje());
    EXPECT_FALSE(campo("hora")->text().isEmpty());
    EXPECT_EQ(QApplication::focusWidget(), campo("ferro"));
}

TEST_F(SavePathTest, ALotWithoutBrandOrCorralIsRefusedAndTheFormKept) {
    abrir();
    preencher({{"gta", "555"}, {"machos", "4"}});
    RespondeCaixas caixas;
    enter("machos");
    ASSERT_EQ(caixas.caixas.size(), 1u);
    EXPECT_EQ(caixas.caixas[0].titulo, "Aviso");
    EXPECT_EQ(caixas.caixas[0].texto, "Preencha pelo menos o Ferro ou o Curral.");
    EXPECT_EQ(campo("gta")->text(), "555");
    EXPECT_EQ(campo("machos")->text(), "4");
    EXPECT_EQ(w->_save_queue->unfinished(), 0u);
    EXPECT_TRUE(w->_pending_tree_inserts.empty());
    EXPECT_FALSE(fs::exists(arquivo_bovino()));
}

// A count that is not a whole number, or a date that is no day, would be
// stored as a lot of 0 animals or one on no day: the save is refused with a
// warning naming the field, and everything typed stays.
TEST_F(SavePathTest, UnreadableCountsAndDatesAreRefusedNamingTheField) {
    abrir();
    struct Case {
        const char* name;
        std::map<std::string, QString> campos;
        QString data;
        std::string no_aviso;
    } cases[] = {
        {"letters as males", {{"machos", "abc"}}, "", "\"Qtd Machos\""},
        {"a letter O among digits", {{"machos", "1O"}}, "", "\"Qtd Machos\""},
        {"a negative female count", {{"machos", "3"}, {"femeas", "-2"}}, "", "\"Qtd Fêmeas\""},
        {"a decimal count", {{"femeas", "2.5"}}, "", "\"Qtd Fêmeas\""},
        {"the 31st of February", {{"machos", "3"}}, "31/02/2025", "31/02/2025"},
        {"day 32 of month 13", {{"machos", "3"}}, "32/13/2025", "32/13/2025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limpar_tudo(*w);
        std::map<std::string, QString> campos = c.campos;
        campos["ferro"] = "5";
        preencher(campos);
        if (!c.data.isEmpty()) w->entrada_data_principal->setText(c.data);
        RespondeCaixas caixas;
        enter();
        ASSERT_EQ(caixas.caixas.size(), 1u);
        EXPECT_EQ(caixas.caixas[0].titulo, "Aviso");
        EXPECT_NE(caixas.caixas[0].texto.find(c.no_aviso), std::string::npos) << caixas.caixas[0].texto;
        for (const auto& [k, v] : campos) EXPECT_EQ(campo(k.c_str())->text(), v) << k;
        if (!c.data.isEmpty()) {
            EXPECT_EQ(w->entrada_data_principal->text(), c.data);
        }
        EXPECT_EQ(w->_save_queue->unfinished(), 0u);
        EXPECT_TRUE(w->_pending_tree_inserts.empty());
    }
    EXPECT_FALSE(fs::exists(arquivo_bovino()));

    // Blanks around a count are no fault, and an empty count is none.
    limpar_tudo(*w);
    preencher({{"ferro", "6"}, {"machos", " 4 "}});
    enter();
    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.get(0, "TOTAL"), "4");
}

// Enter saves without leaving the date entry: the date is written as leaving
// it would have written it.
TEST_F(SavePathTest, ADateSavedWithEnterIsStoredInItsFullForm) {
    abrir();
    w->entrada_data_principal->setFocus();
    w->entrada_data_principal->setText("1/2/25");
    preencher({{"ferro", "9"}, {"machos", "2"}});
    QTest::keyClick(w->entrada_data_principal, Qt::Key_Return);
    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.get(0, "DATA"), "01/02/2025");
}

TEST_F(SavePathTest, TwoHundredQuickSavesLandInTheirOrder) {
    abrir();
    for (int i = 1; i <= 200; ++i) {
        preencher({{"ferro", QString::number(i)}, {"machos", "1"}});
        enter();
    }
    // Nothing was drawn while typing; the rows enter 30 at a time.
    ASSERT_EQ(w->_pending_tree_inserts.size(), 200u);
    EXPECT_EQ(grade()->size(), 0);
    _flush_pending_tree_inserts(*w);
    EXPECT_EQ(grade()->size(), 30);
    EXPECT_EQ(grade()->at(0).values[2], "1");
    EXPECT_EQ(grade()->at(29).values[2], "30");
    // Each later batch lands above the earlier ones.
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 200, 15000);
    EXPECT_EQ(grade()->at(0).values[2], "181");
    EXPECT_EQ(grade()->at(20).values[2], "151");

    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    std::vector<std::string> esperado;
    for (int i = 1; i <= 200; ++i) esperado.push_back(std::to_string(i));
    EXPECT_EQ(coluna(t, "FERRO"), esperado);
}

// ---- a write that keeps failing ----

TEST_F(SavePathTest, ALotWhoseWriteFailsWaitsOnDiskAndIsWrittenInOrderLater) {
    abrir();
    preencher({{"ferro", "1"}});
    enter();
    esperar_gravacoes();
    ArquivoTravado trava{arquivo_bovino()};
    if (!travar(arquivo_bovino())) GTEST_SKIP() << "este sistema não deixa o arquivo somente leitura";

    RespondeCaixas caixas;
    preencher({{"ferro", "2"}, {"fazenda", "SANTA RITA"}});
    enter();
    QTRY_VERIFY_WITH_TIMEOUT(!caixas.caixas.empty(), 30000);
    EXPECT_EQ(caixas.caixas[0].titulo, "Erro ao Salvar");
    EXPECT_NE(caixas.caixas[0].texto.find("lista de pendentes"), std::string::npos);
    // The lot waits on disk; its row says so; the form was left to the typist.
    auto pendentes = json_utils::read_file(arquivo_pendentes());
    ASSERT_TRUE(pendentes && pendentes->is_array());
    ASSERT_EQ(pendentes->size(), 1u);
    EXPECT_EQ((*pendentes)[0]["FERRO"], "2");
    EXPECT_EQ((*pendentes)[0]["NOME DA FAZENDA"], "SANTA RITA");
    const std::string linha1 = linha_do_ferro("1"), linha2 = linha_do_ferro("2");
    EXPECT_EQ(grade()->find(linha2)->tags, (std::vector<std::string>{TAG_NAO_SALVO}));
    EXPECT_TRUE(grade()->find(linha1)->tags.empty());
    EXPECT_TRUE(campo("ferro")->text().isEmpty());
    const auto& ui_state = w->feature_state<SalvamentoUiState>();
    EXPECT_GT(w->timers.remaining_ms(ui_state.reenvio_after_id), 10000) << "tried again every 15 s";

    // A later lot queues behind it without a second message.
    preencher({{"ferro", "3"}});
    enter();
    esperar_gravacoes();
    pendentes = json_utils::read_file(arquivo_pendentes());
    ASSERT_TRUE(pendentes);
    ASSERT_EQ(pendentes->size(), 2u);
    EXPECT_EQ((*pendentes)[1]["FERRO"], "3");
    EXPECT_EQ(caixas.caixas.size(), 1u);
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 3, 15000);
    guardar_imagem(w->treeview_dados, "linhas_nao_salvas.png");

    // A reload of the grid brings the unsaved rows back, and only them.
    grade()->set_rows({});
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 2, 15000);
    EXPECT_TRUE(grade()->exists(linha2));
    EXPECT_FALSE(grade()->exists(linha1));

    // Writable again: the next try writes both, in the order they were typed.
    destravar(arquivo_bovino());
    _reenviar_salvamentos_pendentes(*w);
    esperar_gravacoes();
    EXPECT_EQ(coluna(ler_tabela(arquivo_bovino()), "FERRO"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(fs::exists(arquivo_pendentes()));
    QTRY_VERIFY_WITH_TIMEOUT(ui_state.linhas_nao_salvas.empty(), 15000);
    EXPECT_FALSE(w->timers.pending(ui_state.reenvio_after_id));
    ASSERT_TRUE(grade()->find(linha2));
    EXPECT_TRUE(grade()->find(linha2)->tags.empty());
}

TEST_F(SavePathTest, LotsLeftPendingByAnEarlierRunAreWrittenAtStart) {
    write_file(arquivo_pendentes(), R"([{"FERRO": "41", "ESPÉCIE": "Bovino", "TOTAL": "0"},
                                        {"FERRO": "42", "ESPÉCIE": "Bovino", "TOTAL": "0"}])");
    abrir();
    esperar_gravacoes();
    EXPECT_EQ(coluna(ler_tabela(arquivo_bovino()), "FERRO"), (std::vector<std::string>{"41", "42"}));
    EXPECT_FALSE(fs::exists(arquivo_pendentes()));
}

// A row whose lot is not in its file yet names no stored row: taking it for an
// earlier lot of the same brand and counts would edit, split or delete that lot.
TEST_F(SavePathTest, ARowNotWrittenYetIsNeverTakenForAnEarlierLotOfTheSameBrand) {
    ASSERT_TRUE(database::salvar_registro(Json{{"HORA", "07:00"}, {"FERRO", "12"}, {"MACHOS", "5"}, {"TOTAL", "5"},
                                               {"ESPÉCIE", "Bovino"}}));
    abrir();
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 1, 15000);
    const std::string id1 = "CONTROLE_RASTREABILIDADE_BOVINO.csv|1";

    // The worker waits for the store while the row is already shown.
    std::string temp;
    {
        auto hold = database::csv_lock();
        preencher({{"ferro", "12"}, {"machos", "5"}, {"hora", "09:30"}});
        enter();
        QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 2, 15000);
        temp = grade()->at(0).iid;
        ASSERT_EQ(temp.rfind("temp|", 0), 0u) << temp;
        EXPECT_EQ(_resolve_real_iid_from_temp(*w, temp), std::nullopt);
        EXPECT_EQ(_resolve_item_path_and_idx(*w, temp).index, std::nullopt);
    }
    esperar_gravacoes();
    QTRY_VERIFY_WITH_TIMEOUT(_resolve_real_iid_from_temp(*w, temp) == std::optional<std::string>(id1), 15000);

    // A lot left in the pending list is not in the file either.
    ArquivoTravado trava{arquivo_bovino()};
    if (!travar(arquivo_bovino())) GTEST_SKIP() << "este sistema não deixa o arquivo somente leitura";
    RespondeCaixas caixas;
    preencher({{"ferro", "12"}, {"machos", "5"}, {"hora", "10:00"}});
    enter();
    QTRY_VERIFY_WITH_TIMEOUT(!caixas.caixas.empty(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 3, 15000);
    const std::string pendente = grade()->at(0).iid;
    ASSERT_NE(pendente, temp);
    EXPECT_EQ(grade()->at(0).tags, (std::vector<std::string>{TAG_NAO_SALVO}));
    EXPECT_EQ(_resolve_real_iid_from_temp(*w, pendente), std::nullopt);
    EXPECT_EQ(ler_tabela(arquivo_bovino()).row_count(), 2u);
}

// ---- edits ----

TEST_F(SavePathTest, AnEditUpdatesItsRowAndKeepsTheRecordsOwnObservation) {
    ASSERT_TRUE(database::salvar_registro(Json{{"FERRO", "5"}, {"MACHOS", "1"}, {"ESPÉCIE", "Bovino"},
                                               {"OBSERVAÇÕES", "LOTE COM UM MANCANDO"}, {"OBSERVACOES", "LOTE COM UM MANCANDO"}}));
    abrir();
    w->item_id_em_edicao = "CONTROLE_RASTREABILIDADE_BOVINO.csv|0";
    preencher({{"ferro", "6"}, {"machos", "2"}});
    w->lbl_observacoes_view->setPlainText("CHUVA FORTE NA DESCIDA");
    enter();
    esperar_gravacoes();

    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.get(0, "FERRO"), "6");
    EXPECT_EQ(t.get(0, "MACHOS"), "2");
    EXPECT_EQ(t.get(0, "OBSERVAÇÕES"), "LOTE COM UM MANCANDO");
    EXPECT_EQ(t.get(0, "OBSERVACOES"), "LOTE COM UM MANCANDO");
    // The box keeps showing the day's observation, and the form is back to new records.
    EXPECT_EQ(w->lbl_observacoes_view->toPlainText(), "CHUVA FORTE NA DESCIDA");
    EXPECT_EQ(w->observacoes_descida, "CHUVA FORTE NA DESCIDA");
    EXPECT_FALSE(w->item_id_em_edicao);
}

TEST_F(SavePathTest, AnEditOpenedFromATemporaryRowChangesThatRowInPlace) {
    abrir();
    preencher({{"ferro", "5"}, {"machos", "1"}});
    enter();
    esperar_gravacoes();
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 1, 15000);
    const std::string temp = grade()->at(0).iid;
    // A new record leaves the 4 s reload pending; outside city mode it changes nothing.
    EXPECT_GT(w->timers.remaining_ms(w->_tree_reload_after_id), 3000);

    w->item_id_em_edicao = "CONTROLE_RASTREABILIDADE_BOVINO.csv|0";
    w->_editing_temp_iid = temp;
    preencher({{"ferro", "5"}, {"machos", "3"}, {"marca", "AZUL"}});
    enter();
    EXPECT_EQ(grade()->size(), 1);
    EXPECT_EQ(grade()->at(0).values[4], "3");
    EXPECT_EQ(grade()->at(0).tags, (std::vector<std::string>{"AZUL"}));
    EXPECT_EQ(w->_temp_row_meta.at(temp).values[4], "3");
    EXPECT_FALSE(w->_editing_temp_iid);
    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.get(0, "MACHOS"), "3");
}

TEST_F(SavePathTest, InCityModeNewRowsGoToTheEnd) {
    abrir();
    w->_table_city_mode = true;
    for (const char* f : {"1", "2"}) {
        preencher({{"ferro", f}});
        enter();
    }
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 2, 15000);
    preencher({{"ferro", "3"}});
    enter();
    QTRY_COMPARE_WITH_TIMEOUT(grade()->size(), 3, 15000);
    EXPECT_EQ(grade()->at(0).values[2], "1");
    EXPECT_EQ(grade()->at(2).values[2], "3");
}

TEST_F(SavePathTest, AnEditOfARowGoneMeanwhileIsReportedAtOnceAndNotRetried) {
    ASSERT_TRUE(database::salvar_registro(Json{{"FERRO", "5"}, {"ESPÉCIE", "Bovino"}}));
    abrir();
    w->item_id_em_edicao = "CONTROLE_RASTREABILIDADE_BOVINO.csv|4";
    preencher({{"ferro", "6"}});
    RespondeCaixas caixas;
    const auto inicio = std::chrono::steady_clock::now();
    enter();
    QTRY_VERIFY_WITH_TIMEOUT(!caixas.caixas.empty(), 15000);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1900));
    EXPECT_EQ(caixas.caixas[0].titulo, "Erro ao Salvar");
    EXPECT_EQ(caixas.caixas[0].texto.rfind("Índice inválido ou arquivo vazio", 0), 0u) << caixas.caixas[0].texto;
    EXPECT_NE(caixas.caixas[0].texto.find("A tabela foi recarregada porque os índices mudaram"), std::string::npos);
    EXPECT_EQ(ler_tabela(arquivo_bovino()).get(0, "FERRO"), "5");
    EXPECT_FALSE(fs::exists(arquivo_pendentes()));
}

// Another writer (the web office, a phone) removed an earlier row while the
// record was open: its row index now names the next lot, which must not be
// overwritten with the edit.
TEST_F(SavePathTest, AnEditWhoseRowNowHoldsAnotherLotWritesNothing) {
    write_file(arquivo_bovino(), "FERRO,MACHOS,ESPÉCIE\n1,1,Bovino\n2,2,Bovino\n3,3,Bovino\n4,4,Bovino\n");
    abrir();
    carregar_para_edicao(*w, "CONTROLE_RASTREABILIDADE_BOVINO.csv|1");
    ASSERT_EQ(w->item_id_em_edicao, std::optional<std::string>("CONTROLE_RASTREABILIDADE_BOVINO.csv|1"));
    ASSERT_EQ(campo("ferro")->text(), "2");
    write_file(arquivo_bovino(), "FERRO,MACHOS,ESPÉCIE\n2,2,Bovino\n3,3,Bovino\n4,4,Bovino\n");

    RespondeCaixas caixas;
    preencher({{"ferro", "22"}});
    enter();
    esperar_gravacoes();
    QTRY_VERIFY_WITH_TIMEOUT(!caixas.caixas.empty(), 15000);
    EXPECT_EQ(caixas.caixas[0].titulo, "Erro ao Salvar");
    EXPECT_NE(caixas.caixas[0].texto.find("A tabela foi recarregada porque os índices mudaram"), std::string::npos)
        << caixas.caixas[0].texto;
    EXPECT_EQ(coluna(ler_tabela(arquivo_bovino()), "FERRO"), (std::vector<std::string>{"2", "3", "4"}));

    // Opened again, the same edit goes through.
    carregar_para_edicao(*w, "CONTROLE_RASTREABILIDADE_BOVINO.csv|0");
    preencher({{"ferro", "22"}});
    enter();
    esperar_gravacoes();
    EXPECT_EQ(coluna(ler_tabela(arquivo_bovino()), "FERRO"), (std::vector<std::string>{"22", "3", "4"}));
    EXPECT_EQ(caixas.caixas.size(), 1u);
}

// ---- the form after a save, Escape and limpar_tudo ----

TEST_F(SavePathTest, KeepBoxesDecideWhatSurvivesASave) {
    abrir();
    const auto yesterday = QDateTime::currentDateTime().addDays(-1).toString("dd/MM/yyyy");
    w->vars_manter_dados.at("gta").set(true);
    preencher({{"gta", "900"}, {"fazenda", "NOVA FAZENDA"}, {"ferro", "1"}, {"hora", "0715"}});
    w->entrada_data_principal->setText(yesterday);
    enter();
    EXPECT_EQ(campo("gta")->text(), "900");
    EXPECT_TRUE(campo("fazenda")->text().isEmpty());
    EXPECT_EQ(campo("hora")->text(), "07:15") << "the hour keeps its box, on at start";
    EXPECT_EQ(w->entrada_data_principal->text().toStdString(), hoje());
    // The new farm is offered before the worker wrote anything.
    EXPECT_NE(std::find(w->lista_fazendas.begin(), w->lista_fazendas.end(), "NOVA FAZENDA"), w->lista_fazendas.end());
    auto opcoes = w->feature_state<FormularioState>().opcoes_fazendas->copia();
    EXPECT_NE(std::find(opcoes.begin(), opcoes.end(), "NOVA FAZENDA"), opcoes.end());

    // The keep-all box keeps the GTA even with its own box off; limpar_tudo does not consult it.
    w->vars_manter_dados.at("gta").set(false);
    w->var_manter_todos.set(true);
    preencher({{"ferro", "2"}});
    enter();
    EXPECT_EQ(campo("gta")->text(), "900");
    limpar_tudo(*w);
    EXPECT_TRUE(campo("gta")->text().isEmpty());

    esperar_gravacoes();
    const TextTable t = ler_tabela(arquivo_bovino());
    EXPECT_EQ(t.get(0, "DATA"), yesterday.toStdString());
    EXPECT_EQ(t.get(0, "HORA"), "07:15");
    EXPECT_EQ(t.get(1, "DATA"), hoje());
}

TEST_F(SavePathTest, EscapeTogglesTheKeepBoxesOfAnEmptyFormAndClearsAFilledOne) {
    abrir();
    const bool antes = w->var_manter_todos.get();
    handle_esc_key(*w);
    EXPECT_NE(w->var_manter_todos.get(), antes);
    EXPECT_EQ(w->vars_manter_dados.at("gta").get(), !antes);
    EXPECT_TRUE(w->vars_manter_dados.at("hora").get());
    handle_esc_key(*w);
    EXPECT_EQ(w->var_manter_todos.get(), antes);
    EXPECT_EQ(w->vars_manter_dados.at("fazenda").get(), antes);

    w->var_manter_todos.set(true);
    toggle_todos_manter(*w);
    w->check_selecao_facil_var.set(true);
    preencher({{"ferro", "12"}, {"resp_recebimento", "JOSE"}, {"fazenda", "X"}});
    handle_esc_key(*w);
    EXPECT_TRUE(campo("ferro")->text().isEmpty());
    EXPECT_TRUE(campo("fazenda")->text().isEmpty());
    EXPECT_EQ(campo("resp_recebimento")->text(), "JOSE");
    EXPECT_FALSE(w->check_selecao_facil_var.get());
    EXPECT_FALSE(w->var_manter_todos.get());
    for (const auto& [chave, var] : w->vars_manter_dados) EXPECT_EQ(var.get(), chave == "hora") << chave;
}

// Escape that closes an open list does only that: the form keeps what was
// typed and the keep boxes stay as they were.
TEST_F(SavePathTest, EscapeThatClosesAListLeavesTheForm) {
    abrir();
    QTRY_VERIFY_WITH_TIMEOUT(!MUNICIPIOS_BRASILEIROS()->empty(), 15000);
    QLineEdit* municipio = campo("municipio");
    municipio->setFocus();
    QTest::keyClicks(municipio, "serrinha");
    QListWidget* sugestoes = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (auto* l : w->janela_principal->findChildren<QListWidget*>())
                if (l->isVisible() && l->count() > 0) sugestoes = l;
            return sugestoes != nullptr;
        }(),
        15000);
    campo("ferro")->setText("12");
    QTest::keyClick(municipio, Qt::Key_Escape);
    EXPECT_FALSE(sugestoes->isVisible());
    EXPECT_EQ(municipio->text(), "SERRINHA");
    EXPECT_EQ(campo("ferro")->text(), "12");

    // The species drop-down, open over an empty form.
    limpar_tudo(*w, true);
    const bool manter_antes = w->var_manter_todos.get();
    auto* especie = w->campos_entrada_lote.get_as<QComboBox>("especie");
    especie->setFocus();
    especie->showPopup();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 15000);
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 15000);
    EXPECT_EQ(w->var_manter_todos.get(), manter_antes);
    for (const auto& [chave, var] : w->vars_manter_dados) EXPECT_EQ(var.get(), chave == "hora") << chave;

    // Under X11 the same Escape reaches the window's own Escape once the list
    // has closed: it must find nothing to do.
    campo("ferro")->setText("14");
    especie->showPopup();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 15000);
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 15000);
    handle_esc_key(*w);
    EXPECT_EQ(campo("ferro")->text(), "14");
    QTest::qWait(350);

    // The window's own Escape, reached while a popup is still open, only closes it.
    campo("ferro")->setText("13");
    especie->showPopup();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 15000);
    handle_esc_key(*w);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 15000);
    EXPECT_EQ(campo("ferro")->text(), "13");
}

// A cleared form gives the "Nº:" label its own colour back.
TEST_F(SavePathTest, ClearingTheFormGivesTheNumberLabelItsColourBack) {
    abrir();
    ASSERT_TRUE(w->entry_numero_cidade && w->_lbl_numero_cidade_default_color);
    const QColor propria(QString::fromStdString(*w->_lbl_numero_cidade_default_color));
    auto cor = [&] {
        w->lbl_numero_cidade->ensurePolished();
        return w->lbl_numero_cidade->palette().color(QPalette::WindowText);
    };
    for (bool por_enter : {true, false}) {
        SCOPED_TRACE(por_enter ? "saved with Enter" : "cleared with Escape");
        w->entry_numero_cidade->setText("2");
        _sync_municipio_por_numero(*w);
        ASSERT_NE(cor(), propria);
        preencher({{"ferro", "4"}});
        if (por_enter) enter();
        else handle_esc_key(*w);
        EXPECT_TRUE(w->entry_numero_cidade->text().isEmpty());
        EXPECT_EQ(cor(), propria);
    }
}

TEST_F(SavePathTest, WithACorralSearchTheFocusGoesToTheBrandSearchAfterASave) {
    abrir();
    w->entrada_busca_curral->setText("12");
    preencher({{"ferro", "3"}});
    enter();
    EXPECT_EQ(QApplication::focusWidget(), w->entrada_busca_ferro.data());
}

// ---- the municipality ----

namespace {

// A key as the X server delivers it: the press to the focused widget, the
// release to whatever holds the focus once the press has been handled (after a
// Tab, the next field).
void tecla_no_foco(Qt::Key tecla) {
    QTest::keyPress(QApplication::focusWidget(), tecla);
    QTest::keyRelease(QApplication::focusWidget(), tecla);
}

QListWidget* sugestoes_visiveis(QWidget* janela) {
    for (auto* l : janela->findChildren<QListWidget*>())
        if (l->isVisible() && l->count() > 0) return l;
    return nullptr;
}

// Presses the button of that text on the next message box, keeping its title.
void responder_com(const QString& botao, std::string* titulo) {
    gui_test::quando_aparecer<QMessageBox>([botao, titulo](QMessageBox* m) {
        *titulo = m->windowTitle().toStdString();
        for (QAbstractButton* b : m->buttons())
            if (b->text() == botao) return b->click();
        ADD_FAILURE() << "sem botão " << botao.toStdString();
        m->reject();
    });
}

}  // namespace

// Tab out of the municipality takes the suggestion the list shows (the one
// highlighted, else the first), never a city the list did not show: on the way
// to "CONCEICAO DO CO" the number of "Conceição - PB" was shown, and it must not
// come back through the number box when the Tab's release lands there.
TEST_F(SavePathTest, TabInTheMunicipalityTakesTheSuggestionTheListShows) {
    struct Caso {
        const char* nome;
        const char* digitado;
        int descer;  // Down presses before the Tab
        const char* salvo;
    };
    const Caso casos[] = {
        {"one suggestion, a shorter city's number met on the way", "conceicao do co", 0, "CONCEIÇÃO DO COITÉ - BA"},
        {"one suggestion, another shorter city", "riachao do jac", 0, "RIACHÃO DO JACUÍPE - BA"},
        {"several suggestions, none highlighted: the first", "feira n", 0, "FEIRA NOVA - PE"},
        {"the highlighted suggestion", "feira n", 2, "FEIRA NOVA - SE"},
        {"a whole name typed", "serrinha - ba", 0, "SERRINHA - BA"},
        {"a whole name shared by two states: the one its number names", "santana", 0, "SANTANA - BA"},
    };
    abrir();
    QTRY_VERIFY_WITH_TIMEOUT(!MUNICIPIOS_BRASILEIROS()->empty(), 15000);
    RespondeCaixas caixas;  // a known city asks nothing
    QLineEdit* municipio = campo("municipio");
    std::vector<std::string> esperados;
    int ferro = 1;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        municipio->clear();
        municipio->setFocus();
        QTest::keyClicks(municipio, c.digitado);
        QTRY_VERIFY_WITH_TIMEOUT(sugestoes_visiveis(w->janela_principal), 15000);
        for (int i = 0; i < c.descer; ++i) tecla_no_foco(Qt::Key_Down);
        tecla_no_foco(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w->entry_numero_cidade.data());
        EXPECT_EQ(municipio->text().toStdString(), c.salvo);
        EXPECT_EQ(w->entry_numero_cidade->text().toStdString(), _numero_por_cidade_runtime(*w, c.salvo).value_or("?"));
        preencher({{"ferro", QString::number(ferro++)}, {"curral", "1"}});
        enter();
        esperados.push_back(c.salvo);
    }
    esperar_gravacoes();
    EXPECT_EQ(coluna(ler_tabela(arquivo_bovino()), "MUNICÍPIO (ORIGEM)"), esperados);
    EXPECT_TRUE(caixas.caixas.empty());
}

// Without a list Tab leaves the text; a municipality that names no city of the
// table is saved, as typed, only once the clerk confirms it.
TEST_F(SavePathTest, AnUnknownMunicipalityIsSavedAsTypedOnlyAfterTheClerkConfirms) {
    abrir();
    QTRY_VERIFY_WITH_TIMEOUT(!MUNICIPIOS_BRASILEIROS()->empty(), 15000);
    QLineEdit* municipio = campo("municipio");

    municipio->setFocus();
    QTest::keyClicks(municipio, "xyzw");
    QTest::qWait(2 * AutoComplete::ATRASO_FILTRO_MS);
    ASSERT_FALSE(sugestoes_visiveis(w->janela_principal));
    tecla_no_foco(Qt::Key_Tab);
    EXPECT_EQ(municipio->text().toStdString(), "XYZW");

    // Cancelled: nothing saved, the form as it was, the focus on the municipality.
    preencher({{"ferro", "7"}, {"curral", "1"}});
    std::string titulo;
    responder_com("Cancelar", &titulo);
    enter();
    EXPECT_EQ(titulo, "Município não encontrado");
    EXPECT_EQ(campo("ferro")->text().toStdString(), "7");
    EXPECT_EQ(w->janela_principal->focusWidget(), municipio);  // its own, once the window is active again
    EXPECT_FALSE(fs::exists(arquivo_bovino()));

    responder_com("Salvar mesmo assim", &titulo);
    enter();
    esperar_gravacoes();
    EXPECT_TRUE(campo("ferro")->text().isEmpty());

    // A prefix left with the mouse (no Tab) stays as typed and asks too.
    municipio->setFocus();
    QTest::keyClicks(municipio, "feira de sant");
    QTRY_VERIFY_WITH_TIMEOUT(sugestoes_visiveis(w->janela_principal), 15000);
    campo("ferro")->setFocus();
    EXPECT_EQ(municipio->text().toStdString(), "FEIRA DE SANT");
    preencher({{"ferro", "8"}, {"curral", "2"}});
    titulo.clear();
    responder_com("Salvar mesmo assim", &titulo);
    enter();
    EXPECT_EQ(titulo, "Município não encontrado");
    esperar_gravacoes();
    EXPECT_EQ(coluna(ler_tabela(arquivo_bovino()), "MUNICÍPIO (ORIGEM)"),
              (std::vector<std::string>{"XYZW", "FEIRA DE SANT"}));
}
