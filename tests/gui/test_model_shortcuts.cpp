// The left panel's fixed buttons and model shortcuts, their two settings files,
// the windows "BOTÕES E ATALHOS", "GERAR DOCUMENTO" and "CONFIGURAÇÕES", and the
// run of one model through the embedded interpreter with its progress window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <memory>

#include "core/config/config.hpp"
#include "gui/window_fixture.hpp"
#include "models/model_fixture.hpp"
#include "store/database.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"
#include "ui/window/ui_ops_splash.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

using namespace ui;
using model_tests::Files;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

using gui_test::Aviso;
using gui_test::responder_aviso;

namespace {

// Catches what "ABRIR PASTA" hands to the desktop's opener.
class Abridor : public QObject {
    Q_OBJECT
public:
    // Claims "file" URLs for the whole process while this object lives, so no real file manager
    // opens during a test. Qt finds the slot by the name "abrir", so renaming the slot means
    // changing the string here too.
    Abridor() { QDesktopServices::setUrlHandler("file", this, "abrir"); }
    // Gives "file" URLs back to the desktop, so tests that run later in the same process do not
    // depend on a dead object.
    ~Abridor() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> abertos;
public slots:
    void abrir(const QUrl& url) { abertos << url; }
};

// Builds modelo.json by plain concatenation with no escaping: nome must not contain quotes or
// backslashes, and extra must be ready-made "key": value text without a leading comma.
std::string meta(const std::string& nome, const std::string& extra = "") {
    // Handled apart because the other form would leave a comma before the closing brace, which is
    // not valid JSON.
    if (extra.empty()) return R"({"nome": ")" + nome + R"(", "tipo": "script"})";
    return R"({"nome": ")" + nome + R"(", "tipo": "script", )" + extra + "}";
}

// Writes what it was given next to the day's documents and answers that file.
const char* SCRIPT_GRAVADOR = R"PY(
import json, os

def executar(dados_csv, empresa, caminho_saida, observacoes_por_ferro=None):
    destino = os.path.join(caminho_saida, empresa["nome"] + ".json")
    with open(destino, "w", encoding="utf-8") as f:
        json.dump({
            "especies": [r.get("ESPECIE", "") for r in dados_csv],
            "ferros": [r.get("FERRO", "") for r in dados_csv],
            "nome": empresa["nome"],
            "chaves": sorted(empresa),
            "header_modelo": empresa["header_modelo"],
            "observacoes": observacoes_por_ferro,
        }, f, ensure_ascii=False)
    return destino
)PY";

// A minimal installable script model. With the default script, a run leaves "<nome>.json" in the
// output folder, which is how the run tests find what the model received.
Files pacote(const std::string& nome, const std::string& script = SCRIPT_GRAVADOR) {
    return {{"modelo.json", meta(nome)}, {"modelo.py", script}};
}

// The fixture's own program folder gives way to the model folder's.
class ModelShortcutsTest : public gui_test::JanelaFixture {
protected:
    // The window is created on request and not in SetUp, so a test can first write the settings
    // files, models and records that the window is to start from. Changes to the shortcut file
    // made afterwards need montar_atalhos_modelos to show.
    void abrir() { criar(); }
    fs::path app() const { return f.env.app_dir(); }
    fs::path atalhos() const { return app() / "atalhos_modelos.json"; }
    fs::path botoes() const { return app() / "botoes_fixos.json"; }
    // The ISO form of registro's default date, 10/05/2025. Output lands here only if the earliest
    // saved record carries that date.
    fs::path dia() const { return f.env.desktop_data() / "2025-05-10"; }

    // Saves one record under the accented key "ESPÉCIE", while SCRIPT_GRAVADOR reads "ESPECIE";
    // the run tests therefore also cover the change of key between the database and the model.
    void registro(const std::string& especie, const std::string& ferro, const std::string& data = "10/05/2025") {
        Json r = {{"HORA", "08:00"}, {"CURRAL", "1"},     {"FERRO", ferro},
                  {"ESPÉCIE", especie}, {"MACHOS", "3"}, {"DATA", data}};
        // A failed ASSERT leaves this helper but not the calling test, which goes on with the
        // record missing.
        ASSERT_TRUE(database::salvar_registro(r).ok);
    }

    // The shortcut buttons' labels, cell by cell; "" for a cell kept empty.
    std::vector<std::string> celulas() {
        std::vector<std::string> out;
        auto* host = w->frame_atalhos_modelos->findChild<QWidget*>("grade_atalhos");
        // An empty vector means the grid itself was not found, which differs from a grid of nine
        // empty cells.
        if (!host) return out;
        auto* grade = static_cast<QGridLayout*>(host->layout());
        // itemAt goes by the order in which items were added, so the result reads as the grid was
        // filled. Labels come back as the button stores them, with "&" doubled.
        for (int i = 0; i < grade->count(); ++i) {
            QWidget* c = grade->itemAt(i)->widget();
            auto* b = qobject_cast<QPushButton*>(c);
            out.push_back(b ? b->text().toStdString() : "");
        }
        return out;
    }
    QLabel* dica() { return w->frame_atalhos_modelos->findChild<QLabel*>("dica_atalhos"); }

    // Null when no run has been started. With several progress windows open this gives just one of
    // them, so tests that start more than one run use the pointer returned by
    // _gerar_modelo_individual.
    QDialog* progresso() { return w->janela_principal->findChild<QDialog*>("janela_progresso_modelo"); }
    static QString status(QDialog* p) { return p->findChild<QLabel*>("status")->text(); }
    static QString log(QDialog* p) { return p->findChild<QPlainTextEdit*>("log")->toPlainText(); }
    // Waits until the run has shown its end and its uploads have answered.
    static void aguardar_fim(QDialog* p, int linhas_de_envio = 0) {
        // The three accepted endings are success, error and a run that gave no file. Waiting on
        // the label keeps the event loop turning, so the window can go on updating while the model
        // runs.
        QTRY_VERIFY_WITH_TIMEOUT(status(p).startsWith("Concluído") || status(p) == "Erro" ||
                                     status(p) == "Nenhum arquivo gerado",
                                 30000);
        // Upload answers reach the log after the final status, so a test that compares the whole
        // log must pass the number of upload lines it expects. The default of 0 is met at once.
        QTRY_VERIFY_WITH_TIMEOUT(log(p).count("Upload") >= linhas_de_envio, 15000);
    }

    model_tests::ModelFolder f;
};

}  // namespace

// ---- the settings files ----

TEST_F(ModelShortcutsTest, ShortcutFileKeepsAtMostNineInOrder) {
    std::vector<std::string> doze;
    for (int i = 1; i <= 12; ++i) doze.push_back("Modelo Ração " + std::to_string(i));
    ASSERT_TRUE(salvar_atalhos(doze));
    const std::string texto = read_file(atalhos());
    EXPECT_TRUE(texto.starts_with("[\n  \"Modelo Ração 1\",\n  \"Modelo Ração 2\"")) << texto;  // indent 2, accents as written
    // Twelve names go in and the first nine come back, so the excess is dropped from the end and
    // the order is kept.
    EXPECT_EQ(carregar_atalhos(), std::vector<std::string>(doze.begin(), doze.begin() + 9));

    // A JSON object, text that does not parse and a bare string all read as no shortcuts, without
    // an exception reaching the caller.
    for (const char* conteudo : {"{\"a\": 1}", "não é json", "\"texto\""}) {
        write_file(atalhos(), conteudo);
        EXPECT_TRUE(carregar_atalhos().empty()) << conteudo;
    }
    write_file(atalhos(), R"(["A", 7, null])");
    // Items that are not strings are kept as their JSON text and not dropped: 7 becomes "7" and
    // null becomes "null".
    EXPECT_EQ(carregar_atalhos(), (std::vector<std::string>{"A", "7", "null"}));
    fs::remove(atalhos());
    EXPECT_TRUE(carregar_atalhos().empty());
}

TEST_F(ModelShortcutsTest, FixedButtonFileHoldsExactlyTheSixKeys) {
    // One known key and one unknown key go in. The unknown one is dropped and the five keys not
    // given are written as true.
    ASSERT_TRUE(salvar_botoes_fixos({{"zerar", false}, {"sem_sentido", false}}));
    // Compared byte for byte, which pins the key order, the indent of two and the missing newline
    // at the end.
    EXPECT_EQ(read_file(botoes()),
              "{\n  \"salvar\": true,\n  \"apagar\": true,\n  \"observacoes\": true,\n  \"consulta\": true,\n"
              "  \"zerar\": false,\n  \"gerar_documentos\": true\n}");

    // Visibility follows the emptiness of the value, not just its type: false, 0, null and empty
    // strings, lists or objects hide the button. The text "false" is a non-empty string, so it
    // shows it, and [0] shows it because the list has one item.
    struct Case {
        const char* valor;
        bool visivel;
    } cases[] = {{"false", false}, {"0", false},   {"\"\"", false},     {"[]", false},  {"{}", false},
                 {"null", false},  {"true", true}, {"\"false\"", true}, {"1", true},    {"[0]", true}};
    for (const auto& c : cases) {
        // The extra key "outra" must not enlarge the map, and the keys absent from the file must
        // read as visible.
        write_file(botoes(), std::string(R"({"outra": false, "consulta": )") + c.valor + "}");
        const BotoesFixos lido = carregar_botoes_fixos();
        EXPECT_EQ(lido.at("consulta"), c.visivel) << c.valor;
        EXPECT_EQ(lido.size(), 6u);
        EXPECT_TRUE(lido.at("salvar") && lido.at("zerar"));
    }
    write_file(botoes(), "{quebrado");
    const BotoesFixos padrao = carregar_botoes_fixos();
    // One syntax error discards the whole file, so each button falls back to visible and the
    // reason goes to the log.
    for (auto chave : BOTOES_FIXOS_DEFAULT) EXPECT_TRUE(padrao.at(std::string(chave)));
    EXPECT_NE(f.log_text().find("Erro ao carregar botões fixos"), std::string::npos);
}

TEST_F(ModelShortcutsTest, SavesThatCannotWriteAnswerFalse) {
    // Opening a directory for writing fails even for an account that may write anywhere, so this
    // does not depend on file permissions.
    fs::create_directories(atalhos());  // a folder where the file should be
    fs::create_directories(botoes());
    EXPECT_FALSE(salvar_atalhos({"A"}));
    EXPECT_FALSE(salvar_botoes_fixos({}));
    EXPECT_NE(f.log_text().find("Erro ao salvar atalhos: "), std::string::npos);
    EXPECT_NE(f.log_text().find("Erro ao salvar botões fixos: "), std::string::npos);
}

// ---- rules ----

TEST(ModelShortcutRules, LabelsAreCutToTwentyFourCharacters) {
    struct Case {
        const char* texto;
        const char* rotulo;
    } cases[] = {
        {"Descida", "Descida"},
        {"Rastreabilidade Completa", "Rastreabilidade Completa"},     // exactly 24
        {"Rastreabilidade Completas", "Rastreabilidade Complet…"},  // 25: 23 + "…"
        {"Ficha de Curral Sanitária Completa", "Ficha de Curral Sanitár…"},
        {"Controle de Suínos     Extra", "Controle de Suínos…"},  // trailing blanks of the cut removed
        {"", ""},
    };
    // Length is counted in characters and not bytes: "Ficha de Curral Sanitár" is 23 characters
    // although "á" takes two bytes. In the case with blanks, the first 23 characters end in five
    // spaces; removing them leaves 18 plus the ellipsis.
    for (const auto& c : cases) EXPECT_EQ(cortar_rotulo(c.texto), c.rotulo) << c.texto;
}

TEST(ModelShortcutRules, SpeciesFilter) {
    // The species may sit under "ESPECIE", "ESPÉCIE" or "ESPECIE_ANIMAL". Rows 6 (blank) and 7
    // (Caprino) belong to neither group, so they appear only when there is no filter.
    const Records linhas = {
        {{"ESPECIE", "Bovino"}, {"FERRO", "1"}},     {{"ESPECIE", "Suíno"}, {"FERRO", "2"}},
        {{"ESPECIE", " SUINOS "}, {"FERRO", "3"}},   {{"ESPÉCIE", "bovinos"}, {"FERRO", "4"}},
        {{"ESPECIE_ANIMAL", "suíno"}, {"FERRO", "5"}}, {{"ESPECIE", ""}, {"FERRO", "6"}},
        {{"ESPECIE", "Caprino"}, {"FERRO", "7"}},
    };
    // Joins the FERRO of the kept rows, so one string shows both which rows passed and that their
    // order did not change.
    auto ferros = [&](std::string_view especie) {
        std::string out;
        for (const auto& r : filtrar_por_especie(linhas, especie)) out += record_get(r, "FERRO");
        return out;
    };
    EXPECT_EQ(ferros(""), "1234567");
    EXPECT_EQ(ferros("TODAS"), "1234567");
    // "Bovino" and "bovinos" both match, so case and the plural do not matter.
    EXPECT_EQ(ferros("BOVINO"), "14");
    // Rows 2, 3 and 5 hold "Suíno", " SUINOS " and "suíno": accents and surrounding blanks are
    // ignored as well.
    EXPECT_EQ(ferros("SUINO"), "235");
    EXPECT_EQ(ferros("Suíno"), "235");
    EXPECT_EQ(ferros("Caprino"), "235");  // any species that is not cattle is taken as pigs
}

// ---- the left panel ----

TEST_F(ModelShortcutsTest, ShortcutAreaShowsInstalledModelsInFileOrder) {
    std::vector<std::string> pastas;
    for (int i = 1; i <= 12; ++i) {
        const std::string pasta = "m" + std::to_string(100 + i);
        f.add_downloaded(pasta, pacote("Modelo número " + std::to_string(i) + " da planta de abate"));
        pastas.push_back(pasta);
    }
    // Reversed so that the file order is the opposite of the alphabetical folder order; a panel
    // that used the listing's order would show other labels.
    std::reverse(pastas.begin(), pastas.end());
    // Written directly and not through salvar_atalhos, so the limit of nine is also tested on a
    // file that already holds twelve entries.
    write_file(atalhos(), Json(pastas).dump());  // 12 folders, newest first
    abrir();
    const auto c = celulas();
    ASSERT_EQ(c.size(), 9u);
    EXPECT_EQ(c[0], "Modelo número 12 da pla…");
    // The ninth entry of the reversed list is m104, since 112 - 8 = 104, and its name carries the
    // number 4.
    EXPECT_EQ(c[8], "Modelo número 4 da plan…");
    EXPECT_FALSE(dica());

    // Two shortcuts, one of them uninstalled: one button, eight cells kept.
    write_file(atalhos(), R"(["m105", "removido"])");
    // Rebuilds the area in the open window from the file as it is now, replacing the nine buttons
    // drawn before.
    montar_atalhos_modelos(*w);
    EXPECT_EQ(celulas(), (std::vector<std::string>{"Modelo número 5 da plan…", "", "", "", "", "", "", "", ""}));
    EXPECT_EQ(read_file(atalhos()), R"(["m105", "removido"])");  // stale entries stay while some remain
}

// A button takes "&" for its access-key mark; a model's name shows as written.
TEST_F(ModelShortcutsTest, ShortcutButtonShowsAnAmpersandOfTheName) {
    f.add_downloaded("es", pacote("Entrada & Saída"));
    write_file(atalhos(), R"(["es"])");
    abrir();
    auto* botao = w->frame_atalhos_modelos->findChild<QPushButton*>("atalho_es");
    ASSERT_TRUE(botao);
    // Qt draws "&&" as a single "&", while a lone one would vanish and underline the next
    // character.
    EXPECT_EQ(botao->text(), "Entrada && Saída");
    // Tooltips have no access keys, so the name must not be doubled here.
    EXPECT_EQ(botao->toolTip(), "Entrada & Saída");
}

TEST_F(ModelShortcutsTest, UninstalledShortcutsLeaveTheFileButAFailedListingKeepsIt) {
    f.add_downloaded("m1", pacote("Um"));
    // Neither entry is installed, while the listing succeeds and finds m1. That is sure knowledge
    // that both are stale, so the file is rewritten as an empty list.
    write_file(atalhos(), R"(["removido", "outro"])");
    abrir();
    EXPECT_EQ(celulas(), std::vector<std::string>(9, ""));
    ASSERT_TRUE(dica());
    EXPECT_EQ(dica()->text(), "Nenhum atalho. Opções → BOTÕES DE ATALHO para adicionar.");
    EXPECT_EQ(json_utils::read_file(atalhos()), Json::array());

    // The models folder cannot be read: nothing is known about the models, so
    // the saved shortcuts survive.
    write_file(atalhos(), R"(["m1"])");
    fs::remove_all(f.models());
    // A regular file in the folder's place makes the listing fail, which is a different answer
    // from a folder that is there and has no models.
    write_file(f.models(), "não é uma pasta");
    montar_atalhos_modelos(*w);
    EXPECT_TRUE(dica());
    EXPECT_EQ(read_file(atalhos()), R"(["m1"])");
}

TEST_F(ModelShortcutsTest, HiddenFixedButtonLeavesItsCellEmpty) {
    // "nao_existe" is not one of the six keys and must change nothing in the layout.
    write_file(botoes(), R"({"zerar": false, "nao_existe": false})");
    abrir();
    auto* grade = static_cast<QGridLayout*>(w->frame_btn->layout());
    std::map<std::string, std::array<int, 3>> lugares;  // row, column, span
    for (int i = 0; i < grade->count(); ++i) {
        int linha, coluna, altura, largura;
        grade->getItemPosition(i, &linha, &coluna, &altura, &largura);
        // The cast result is used unchecked, so this also relies on a hidden button leaving no
        // placeholder item in the grid.
        auto* b = qobject_cast<QPushButton*>(grade->itemAt(i)->widget());
        lugares[b->text().toStdString()] = {linha, coluna, largura};
    }
    // CONSULTA stays at row 1, column 0 and GERAR DOCUMENTOS keeps row 2 across three columns: the
    // other buttons do not move up to fill the gap.
    EXPECT_EQ(lugares, (std::map<std::string, std::array<int, 3>>{{"SALVAR (Enter)", {0, 0, 1}},
                                                                  {"APAGAR DADO", {0, 1, 1}},
                                                                  {"OBSERVAÇÕES", {0, 2, 1}},
                                                                  {"CONSULTA", {1, 0, 1}},
                                                                  {"GERAR DOCUMENTOS", {2, 0, 3}}}));
}

TEST_F(ModelShortcutsTest, RightClickRemovesAShortcut) {
    f.add_downloaded("m1", pacote("Um"));
    f.add_downloaded("m2", pacote("Dois"));
    write_file(atalhos(), R"(["m2", "m1"])");
    abrir();
    auto* botao = w->frame_atalhos_modelos->findChild<QPushButton*>("atalho_m2");
    ASSERT_TRUE(botao);

    Aviso pergunta;
    // Armed before the signal, because the question is asked and answered inside the emit; the
    // lines after it already read what was shown.
    responder_aviso(&pergunta, QMessageBox::No);
    emit botao->customContextMenuRequested(QPoint(2, 2));
    EXPECT_EQ(pergunta.titulo, "Remover atalho");
    // The question names the model's folder, "m2", and not its display name, "Dois".
    EXPECT_EQ(pergunta.texto, "Remover o botão 'm2' da tela inicial?");
    EXPECT_EQ(json_utils::read_file(atalhos()), Json::parse(R"(["m2", "m1"])"));

    responder_aviso(&pergunta, QMessageBox::Yes);
    emit botao->customContextMenuRequested(QPoint(2, 2));
    EXPECT_EQ(json_utils::read_file(atalhos()), Json::parse(R"(["m1"])"));
    // The file is already changed when the emit returns, but the panel may be redrawn later, so
    // this waits. The old button may be gone by then, so botao must not be used after the Yes.
    QTRY_COMPARE(celulas().front(), std::string("Um"));
}

// ---- the chooser ----

TEST_F(ModelShortcutsTest, ChooserRefusesATenthModelAndSavesInStoreOrder) {
    for (int i = 0; i < 10; ++i) f.add_downloaded("m" + std::to_string(i), pacote("Modelo " + std::to_string(i)));
    f.add("layout", {{"modelo.json", R"({"nome": "Só fundo"})"}});  // not a downloaded script model
    write_file(atalhos(), R"(["m3"])");
    abrir();
    // A QPointer becomes null if the dialog is deleted on closing, which keeps the later checks on
    // dlg valid.
    QPointer<QDialog> dlg = abrir_janela_atalhos_modelos(*w);
    EXPECT_EQ(dlg->windowTitle(), "BOTÕES E ATALHOS");
    EXPECT_FALSE(dlg->findChild<QCheckBox*>("modelo_layout"));
    auto* contador = dlg->findChild<QLabel*>("contador_selecionados");
    // m3 is already in the shortcut file, so its box starts ticked.
    EXPECT_EQ(contador->text(), "Selecionados: 1/9");

    // Ticked from m9 down to m0, so that the saved order can be told from the order of ticking. m3
    // is ticked already and does not count twice, which gives ten.
    for (int i = 9; i >= 0; --i) dlg->findChild<QCheckBox*>(QString("modelo_m%1").arg(i))->setChecked(true);
    // Ticking past the limit is allowed and just marked in red; the refusal comes when saving.
    EXPECT_EQ(contador->text(), "Selecionados: 10/9");
    EXPECT_TRUE(contador->styleSheet().contains("red"));
    dlg->findChild<QCheckBox*>("fixo_consulta")->setChecked(false);

    Aviso aviso;
    responder_aviso(&aviso);
    dlg->findChild<QPushButton*>("btn_salvar")->click();
    EXPECT_EQ(aviso.titulo, "Limite excedido");
    EXPECT_EQ(aviso.texto, "No máximo 9 botões de modelos na tela inicial.");
    EXPECT_EQ(aviso.icone, QMessageBox::Critical);
    // The dialog must stay open with its ticks, so that the user can remove one and save again.
    ASSERT_TRUE(dlg && dlg->isVisible());
    // The refused save must leave the file byte for byte as it was, with no first nine of the ten
    // written.
    EXPECT_EQ(read_file(atalhos()), R"(["m3"])");

    // Nine is within the limit, so the counter leaves its warning colour.
    dlg->findChild<QCheckBox*>("modelo_m0")->setChecked(false);
    EXPECT_TRUE(contador->styleSheet().contains("#1a237e"));
    responder_aviso(&aviso);
    dlg->findChild<QPushButton*>("btn_salvar")->click();
    EXPECT_EQ(aviso.titulo, "Sucesso");
    EXPECT_EQ(aviso.texto, "Botões e atalhos atualizados na tela inicial.");
    QTRY_VERIFY(!dlg || !dlg->isVisible());
    // The order is that of the model list: neither the order of ticking nor m3 first for having
    // been saved before.
    EXPECT_EQ(json_utils::read_file(atalhos()),
              Json::parse(R"(["m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"])"));
    EXPECT_EQ((*json_utils::read_file(botoes()))["consulta"], false);
    // Saving also redraws the main window, both the shortcuts and the fixed buttons, without a
    // restart.
    QTRY_COMPARE(celulas().front(), std::string("Modelo 1"));
    EXPECT_FALSE(w->frame_btn->findChild<QPushButton*>("btn_fixo_consulta"));
}

TEST_F(ModelShortcutsTest, ChooserAndGerarWithoutModels) {
    abrir();
    QPointer<QDialog> escolha = abrir_janela_atalhos_modelos(*w);
    EXPECT_EQ(escolha->findChild<QLabel*>("sem_modelos")->text(),
              "Nenhum modelo baixado. Baixe e integre modelos na Central de Modelos.");
    EXPECT_EQ(escolha->findChildren<QCheckBox*>().size(), 6);  // only the fixed buttons
    QPointer<QDialog> gerar = abrir_janela_gerar_modelo(*w);
    EXPECT_EQ(gerar->windowTitle(), "GERAR DOCUMENTO");
    EXPECT_EQ(gerar->findChild<QLabel*>("sem_modelos")->text(),
              "Nenhum modelo baixado.\nBaixe e integre modelos na Central de Modelos.");
    EXPECT_TRUE(gerar->findChildren<QPushButton*>().isEmpty());
}

// A models folder that cannot be read offers no models; saving the fixed
// buttons from there must not empty the saved shortcuts.
TEST_F(ModelShortcutsTest, ChooserAfterAFailedListingKeepsTheShortcuts) {
    f.add_downloaded("m1", pacote("Um"));
    write_file(atalhos(), R"(["m1"])");
    abrir();
    fs::remove_all(f.models());
    write_file(f.models(), "não é uma pasta");
    // Opened after the folder was replaced, so the chooser has no model boxes and m1 cannot appear
    // ticked.
    QPointer<QDialog> dlg = abrir_janela_atalhos_modelos(*w);
    ASSERT_TRUE(dlg->findChild<QLabel*>("sem_modelos"));
    dlg->findChild<QCheckBox*>("fixo_zerar")->setChecked(false);

    Aviso aviso;
    responder_aviso(&aviso);
    dlg->findChild<QPushButton*>("btn_salvar")->click();
    EXPECT_EQ(aviso.titulo, "Sucesso");
    // With no boxes there are no ticked models, and writing that down would save an empty list.
    // The shortcut file must stay untouched while the fixed buttons are still saved.
    EXPECT_EQ(read_file(atalhos()), R"(["m1"])");
    EXPECT_EQ((*json_utils::read_file(botoes()))["zerar"], false);
}

// ---- the run ----

TEST_F(ModelShortcutsTest, ShortcutRunsATrustedModelIntoTheDayFolder) {
    f.add_downloaded("resumo", pacote("Resumo do Dia"));
    write_file(atalhos(), R"(["resumo"])");
    registro("Bovino", "12");
    // A second date on purpose: it must neither give the day folder its name nor keep this record
    // from the model.
    registro("Suíno", "640", "11/05/2025");
    abrir();
    // Observations held by the window travel to the script's observacoes_por_ferro argument with
    // their keys unchanged.
    w->observacoes_fichas_curral = Json{{"12||1||MACHO", "manco"}};
    Abridor abridor;

    w->frame_atalhos_modelos->findChild<QPushButton*>("atalho_resumo")->click();
    QDialog* p = progresso();
    // The window exists as soon as the click returns; the run itself is waited for below.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->windowTitle(), "Gerando Documento...");
    aguardar_fim(p, 1);
    EXPECT_EQ(status(p), "Concluído com Sucesso!") << log(p).toStdString();
    EXPECT_EQ(p->findChild<QProgressBar*>("barra")->value(), 100);
    // An upload that fails adds a warning line but does not turn the run into an error, since the
    // document was already produced.
    EXPECT_EQ(log(p),
              "✓ Resumo do Dia: 1 arquivo(s) gerado(s)\n"
              "   • Resumo do Dia.json\n"
              "   ⚠ Upload: Servidor central não configurado");

    // The day folder is named after the earliest record; the model saw every record.
    auto visto = json_utils::read_file(dia() / "Resumo do Dia.json");
    ASSERT_TRUE(visto);
    EXPECT_EQ((*visto)["especies"], Json::parse(R"(["Bovino", "Suíno"])"));
    // The full set of keys a script can read from empresa, in the script's sorted order. Adding or
    // removing one changes what installed models receive, and this check fails.
    EXPECT_EQ((*visto)["chaves"],
              Json::parse(R"(["company_id", "header", "header_modelo", "nome", "observacoes_descida",
                                               "observacoes_descida_cor"])"));
    EXPECT_EQ((*visto)["header_modelo"], nullptr);
    EXPECT_EQ((*visto)["observacoes"], Json::parse(R"({"12||1||MACHO": "manco"})"));
    const auto chamadas = cloud_link_calls::recorded();
    EXPECT_NE(std::find(chamadas.begin(), chamadas.end(), "enviar_relatorio_para_servidor(Resumo do Dia.json)"),
              chamadas.end());

    auto* pasta = p->findChild<QPushButton*>("btn_abrir_pasta");
    ASSERT_TRUE(pasta->isEnabled());
    pasta->click();
    ASSERT_EQ(abridor.abertos.size(), 1);
    // The folder is what gets opened, not the document inside it.
    EXPECT_EQ(fs::path(abridor.abertos.front().toLocalFile().toStdString()), dia());

    // Pictures are saved only when the variable is set, and the result of saving is ignored, so a
    // normal run does not depend on them.
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        p->grab().save(QString::fromLocal8Bit(dir) + "/progresso_modelo.png");
}

TEST_F(ModelShortcutsTest, ChangedModelIsRefusedInTheProgressWindow) {
    const fs::path pasta = f.add_downloaded("resumo", pacote("Resumo do Dia"));
    // A trailing blank does not change what the Python code does, so only a comparison of the
    // file's content can notice it.
    write_file(pasta / "modelo.py", std::string(SCRIPT_GRAVADOR) + " ");  // one byte more than was published
    // With a record present, the refusal cannot be confused with the error for an empty database.
    registro("Bovino", "12");
    abrir();
    QDialog* p = _gerar_modelo_individual(*w, "resumo");
    aguardar_fim(p);
    EXPECT_EQ(status(p), "Erro");
    EXPECT_TRUE(p->findChild<QLabel*>("status")->styleSheet().contains("red"));
    EXPECT_TRUE(log(p).startsWith("❌ Modelo 'resumo' recusado: o arquivo 'modelo.py' não confere")) << log(p).toStdString();
    EXPECT_FALSE(p->findChild<QPushButton*>("btn_abrir_pasta")->isEnabled());
    // The script would have written this file, so its absence shows that the script was not run.
    EXPECT_FALSE(fs::exists(dia() / "Resumo do Dia.json"));
}

TEST_F(ModelShortcutsTest, RunsThatCannotProduceADocument) {
    f.add_downloaded("resumo", pacote("Resumo do Dia"));
    // Returns an empty list, and leaves out the fourth parameter, observacoes_por_ferro, which a
    // model may do without here.
    f.add_downloaded("vazio", pacote("Vazio", "def executar(dados_csv, empresa, caminho_saida):\n    return []\n"));
    abrir();

    // No record at all.
    QDialog* p = _gerar_modelo_individual(*w, "resumo");
    aguardar_fim(p);
    EXPECT_EQ(status(p), "Erro");
    EXPECT_EQ(log(p), "❌ Nenhum dado encontrado no banco para gerar o documento.");

    // Records, but none of the species asked for.
    registro("Bovino", "12");
    // The one record is cattle, so the pig filter leaves no rows and the message is the same as
    // for an empty database.
    p = _gerar_modelo_individual(*w, "resumo", "SUINO");
    aguardar_fim(p);
    EXPECT_EQ(log(p), "❌ Nenhum dado encontrado no banco para gerar o documento.");

    // A model that answers no file is not a success.
    p = _gerar_modelo_individual(*w, "vazio");
    aguardar_fim(p);
    EXPECT_EQ(status(p), "Nenhum arquivo gerado");
    EXPECT_EQ(log(p), "⚠ Vazio: nenhum arquivo gerado");

    // A model that is not installed is refused, never downloaded.
    p = _gerar_modelo_individual(*w, "inexistente");
    aguardar_fim(p);
    EXPECT_EQ(log(p), "❌ Modelo 'inexistente' não está baixado. Baixe e integre na Central de Modelos.");
}

TEST_F(ModelShortcutsTest, GerarWindowRunsTheDescidaPerSpecies) {
    f.add_downloaded("descida", pacote("Descida"));
    // The description has 80 characters so that the window has to cut it; the label expected below
    // has exactly 70, with no ellipsis.
    f.add_downloaded("resumo", {{"modelo.json", meta("Resumo do Dia", R"("descricao": ")" + std::string(80, 'x') + "\"")},
                                {"modelo.py", SCRIPT_GRAVADOR}});
    registro("Bovino", "12");
    registro("Suíno", "640");
    registro("Suíno", "641");
    abrir();
    QPointer<QDialog> gerar = abrir_janela_gerar_modelo(*w);
    QStringList textos;
    for (auto* l : gerar->findChildren<QLabel*>())
        if (l->isVisibleTo(gerar)) textos << l->text();
    EXPECT_TRUE(textos.contains("DESCIDA (BOVINO)"));
    EXPECT_TRUE(textos.contains("DESCIDA (SUÍNO)"));
    EXPECT_TRUE(textos.contains("Resumo do Dia"));
    EXPECT_TRUE(textos.contains(QString(70, 'x')));

    // The button's name carries the species passed to the run, so the single "descida" model is
    // offered once for cattle and once for pigs.
    gerar->findChild<QPushButton*>("btn_gerar_descida_SUINO")->click();
    auto* p = gerar->findChild<QDialog*>("janela_progresso_modelo");
    ASSERT_TRUE(p);  // stacked on the GERAR window, which stays open
    aguardar_fim(p, 1);
    EXPECT_EQ(status(p), "Concluído com Sucesso!") << log(p).toStdString();
    EXPECT_TRUE(gerar->isVisible());
    auto visto = json_utils::read_file(dia() / "Descida.json");
    ASSERT_TRUE(visto);
    // Iron 12 is cattle and is filtered out before the script sees the rows; the two pig records
    // keep their order.
    EXPECT_EQ((*visto)["ferros"], Json::parse(R"(["640", "641"])"));

    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        gerar->grab().save(QString::fromLocal8Bit(dir) + "/gerar_documento.png");
}

TEST_F(ModelShortcutsTest, LauncherClosesItselfBeforeItsAction) {
    abrir();
    QPointer<QDialog> dlg = abrir_janela_configuracoes(*w);
    QStringList rotulos;
    for (auto* b : dlg->findChildren<QPushButton*>()) rotulos << b->text();
    EXPECT_EQ(rotulos, (QStringList{"🏙️  FERROS / CIDADES", "🔎  CONSULTA", "🗑️  ZERAR TUDO", "❌  APAGAR DADO",
                                    "📝  OBSERVAÇÕES", "📄  Cabeçalho / PDF"}));
    // The last button in the list compared above, the one for the PDF header.
    dlg->findChildren<QPushButton*>().back()->click();
    // Waits for the launcher to be deleted and not merely hidden, because the editor is looked up
    // right afterwards without a wait of its own.
    QTRY_VERIFY(!dlg);
    QPointer<QWidget> editor = w->janela_principal->findChild<QWidget*>("header_pdf_editor");
    ASSERT_TRUE(editor);  // the header editor opened once the launcher was gone
    EXPECT_EQ(editor->windowTitle(), "Cabeçalho PDF");
    editor->close();
}

// ---- the look ----

TEST_F(ModelShortcutsTest, LeftPanelAndChooserReadAsAFinishedProgram) {
    const char* nomes[] = {"Descida", "Rastreabilidade Bovinos", "Ficha de Curral Sanitária Completa", "Currais"};
    std::vector<std::string> pastas;
    for (int i = 0; i < 4; ++i) {
        pastas.push_back("p" + std::to_string(i));
        f.add_downloaded(pastas.back(), pacote(nomes[i]));
    }
    write_file(atalhos(), Json(pastas).dump());
    abrir();
    // The splash must be gone and the main window visible, or the picture could catch a window
    // still starting up.
    QTRY_VERIFY_WITH_TIMEOUT(w->janela_principal->isVisible() && !w->find_feature_state<SplashState>()->splash, 15000);
    w->janela_principal->resize(1600, 900);
    // Gives the layout time to settle at the new size before the panel is drawn into the image.
    QTest::qWait(800);
    const QImage painel = w->left_column->grab().toImage();
    // The one check on the pictures: the look itself is judged by eye from the saved files, so a
    // change in appearance does not fail this test.
    EXPECT_FALSE(painel.isNull());
    QPointer<QDialog> escolha = abrir_janela_atalhos_modelos(*w);
    QTest::qWait(100);
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR")) {
        painel.save(QString::fromLocal8Bit(dir) + "/painel_esquerdo.png");
        escolha->grab().save(QString::fromLocal8Bit(dir) + "/botoes_e_atalhos.png");
        abrir_janela_configuracoes(*w)->grab().save(QString::fromLocal8Bit(dir) + "/configuracoes.png");
    }
}

#include "test_model_shortcuts.moc"
