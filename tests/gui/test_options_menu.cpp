// The menu "Opções", the about box and the settings dialog "OPÇÕES" with its
// tabs: the shortcut list, the pig lift sheet's columns (ticks, drag order,
// rename, create, delete, preview, save into the header file) and the
// visibility of the entry form's general fields.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>

#include "core/config/config.hpp"
#include "documents/config_header.hpp"
#include "gui/window_fixture.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/main_window.hpp"
#include "ui/shortcuts/model_store_window.hpp"
#include "ui/window/ui_data_operations.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

using namespace ui;
using test_support::read_file;
using test_support::TestEnv;
using test_support::write_file;
namespace fs = std::filesystem;

using gui_test::Aviso;
using gui_test::responder_aviso;

namespace {

// Reduces the fields to their ids, so that checks of order do not depend on titles or ticks.
std::vector<std::string> ids(const std::vector<CampoSubida>& campos) {
    std::vector<std::string> out;
    for (const auto& c : campos) out.push_back(c.id);
    return out;
}

// Tests open the window, then the popup, and work on its widgets by object name. The helpers below
// search inside popup, so opcoes() has to run before them. Edits live in the popup until a save
// button writes them to a file, which is why the tests look at the screen and at the disk
// separately.
class OptionsMenuTest : public gui_test::JanelaFixture {
protected:
    void SetUp() override {
        // Removed before the base SetUp, so that a value in the developer's environment cannot
        // change the version "1.0.0" expected in the about box.
        env.set("APP_VERSION", std::nullopt);
        JanelaFixture::SetUp();
    }

    void abrir() { criar(); }
    fs::path header_file() const { return env.app_dir() / "header_config.json"; }
    void empresa(const std::string& json) {
        write_file(env.local_app_data() / "Tavernil" / "company_config.json", json);
    }

    // The settings popup on a tab, and the pieces of its pig lift tab.
    QDialog* opcoes(const char* aba = ABA_FORM_SUBIDA) {
        popup = abrir_config_geral(*w, std::string(aba));
        return popup;
    }
    QWidget* aba_subida() { return popup->findChild<QWidget*>("aba_form_subida"); }
    // The name carries the position and not the field: after a drag, linha(0) is whatever row now
    // stands first. An index past the end gives null.
    QFrame* linha(int i) { return aba_subida()->findChild<QFrame*>(QString("linha_campo_%1").arg(i)); }
    QStringList titulos_lista() {
        QStringList out;
        // Stops at the first index without a row, so the row names must run from 0 without gaps.
        for (int i = 0; auto* l = linha(i); ++i)
            if (l->parentWidget()) out << l->findChild<QCheckBox*>("caixa")->text();
        return out;
    }
    // Turns each preview column into "title=sample". A column without a cell gives an empty
    // sample, as "LACRE=" does for a new field.
    QStringList previa() {
        auto* t = aba_subida()->findChild<QTableWidget*>("previa_subida");
        QStringList out;
        for (int c = 0; c < t->columnCount(); ++c)
            out << t->horizontalHeaderItem(c)->text() + "=" + (t->item(0, c) ? t->item(0, c)->text() : "");
        return out;
    }
    void clicar(QWidget* raiz, const char* nome) { raiz->findChild<QPushButton*>(nome)->click(); }
    QDialog* filha(const char* nome) {
        // A closed dialog can linger as a hidden child until it is deleted, so just a visible one
        // counts. This lets the tests wait for a closing with !filha(...).
        for (auto* d : popup->findChildren<QDialog*>(nome))
            if (d->isVisible()) return d;
        return nullptr;
    }
    // Reads the disk at each call and not the window's copy. The file must exist and parse,
    // because the result is dereferenced unchecked.
    Json campos_gravados() { return (*json_utils::read_file(header_file()))["formulario_subida_fields"]; }

    // Becomes null when the dialog is destroyed, which is what the waits on !popup look for.
    QPointer<QDialog> popup;
};

}  // namespace

// ---- the menu ----

TEST_F(OptionsMenuTest, MenuIsBuiltOnceWithItsEntriesInOrder) {
    abrir();
    // Called twice on purpose: the second call must find the menu in place and add nothing.
    setup_options_menu(*w);
    setup_options_menu(*w);
    ASSERT_TRUE(w->menubar);
    const auto menus = w->menubar->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus.front()->text(), "Opções");
    QStringList entradas;
    // Separators are written as "---" so that their places are compared along with the entries.
    for (QAction* a : menus.front()->menu()->actions()) entradas << (a->isSeparator() ? "---" : a->text());
    EXPECT_EQ(entradas, (QStringList{"Opções (Cabeçalho / PDF)", "Atalhos do Sistema", "Central de Modelos (PDF)",
                                     "---", "BOTÕES DE ATALHO", "GERAR", "CONFIGURAÇÕES", "---",
                                     "Re-vincular Desktop", "---", "Conexão Tunnel", "---", "Atualizações", "---",
                                     "Sobre", "Sair"}));

    auto acao = [&](const QString& texto) {
        for (QAction* a : menus.front()->menu()->actions())
            if (a->text() == texto) return a;
        // The cast gives both returns of the lambda the same type; a bare nullptr would not
        // compile.
        return static_cast<QAction*>(nullptr);
    };
    // "Re-vincular Desktop" opens the pairing window over the main window: it is cancelled.
    // "Conexão Tunnel" shows a known address: it opens without starting a tunnel.
    w->public_url_cache = "http://127.0.0.1:9";
    // Registered before the entries are triggered, so the pairing dialog is closed when it shows
    // up and the loop can go on to the next entry.
    gui_test::quando_aparecer<QDialog>([](QDialog* d) { d->reject(); });
    for (const char* e : {"Re-vincular Desktop", "Conexão Tunnel", "Atualizações"}) acao(e)->trigger();
    const auto chamadas = cloud_link_calls::recorded();
    for (const char* c : {"_open_pairing_window", "exibir_conexao_remota", "abrir_atualizacoes"})
        EXPECT_NE(std::find(chamadas.begin(), chamadas.end(), c), chamadas.end()) << c;

    acao("Atalhos do Sistema")->trigger();
    auto* aberto = w->janela_principal->findChild<QDialog*>("janela_opcoes");
    ASSERT_TRUE(aberto);
    EXPECT_EQ(aberto->findChild<QTabWidget*>()->tabText(aberto->findChild<QTabWidget*>()->currentIndex()), "ATALHOS");

    // The model store opens over the main window.
    acao("Central de Modelos (PDF)")->trigger();
    auto* central = w->janela_principal->findChild<QDialog*>("central_modelos");
    ASSERT_TRUE(central);
    EXPECT_TRUE(central->isVisible());
    EXPECT_EQ(central->windowTitle(), "Central de Modelos (PDF)");
    central->close();
    // Closing the store does not have to stop its workers at once. The test waits for them so that
    // none still runs when the window and the test environment are taken down.
    QTRY_VERIFY(ui::ModelStoreWindow::workers_running() == 0);
}

TEST_F(OptionsMenuTest, DeferredLoadBuildsTheMenuAndSairRunsTheClosePath) {
    abrir();
    // The test never calls setup_options_menu() itself, so the menu bar appears only through the
    // deferred load.
    QTRY_VERIFY_WITH_TIMEOUT(w->menubar, 15000);
    QAction* sair = w->menubar->actions().front()->menu()->actions().back();
    ASSERT_EQ(sair->text(), "Sair");
    QPointer<QMainWindow> root = w->janela_principal;
    // A timer of zero fires once run() is processing events, so the exit is triggered from inside
    // the loop, as a user's click would be. Triggered before run(), it would not test that path.
    QTimer::singleShot(0, root, [sair] { sair->trigger(); });
    EXPECT_EQ(run(*w), 0);
    EXPECT_TRUE(root.isNull());
    const auto chamadas = cloud_link_calls::recorded();
    // The count must be exactly one: closing from the menu must not run the close routine a second
    // time on the way out.
    EXPECT_EQ(std::count(chamadas.begin(), chamadas.end(), "on_close"), 1);
}

// ---- the about box ----

TEST(AboutBox, CompanyIdShownAsCnpj) {
    // Fourteen digits are grouped 2.3.3/4-2, so "12345678000190" becomes "12.345.678/0001-90". The
    // third value has 13 digits and is trimmed but not grouped, and a value with letters passes
    // through unchanged. Blanks alone give an empty text.
    struct Case {
        const char* valor;
        const char* texto;
    } cases[] = {
        {"12345678000190", "12.345.678/0001-90"},
        {"12.345.678/0001-90", "12.345.678/0001-90"},
        {" 1234567800019 ", "1234567800019"},
        {"EMPRESA-7", "EMPRESA-7"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_format_cnpj(c.valor), c.texto) << c.valor;
}

TEST_F(OptionsMenuTest, AboutBoxShowsVersionCompanyAndCnpj) {
    // Both names are given so that the choice shows: company_razao_social is displayed in place of
    // company_name.
    empresa(R"({"company_id": "12345678000190", "company_name": "Frigo", "company_razao_social": "Frigorífico São João"})");
    abrir();
    QPointer<QDialog> sobre = abrir_sobre(*w);
    EXPECT_EQ(sobre->windowTitle(), "Sobre");
    EXPECT_FALSE(sobre->isModal());
    EXPECT_EQ(sobre->minimumSize(), sobre->maximumSize());  // not resizable
    EXPECT_EQ(sobre->findChild<QLabel*>("lbl_versao")->text(), "Versão: 1.0.0");
    EXPECT_EQ(sobre->findChild<QLabel*>("lbl_empresa")->text(), "Empresa: Frigorífico São João");
    EXPECT_EQ(sobre->findChild<QLabel*>("lbl_cnpj")->text(), "CNPJ: 12.345.678/0001-90");
    // The picture is saved just when the variable is set; the checks do not depend on it.
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        sobre->grab().save(QString::fromLocal8Bit(dir) + "/sobre.png");
    sobre->findChild<QPushButton*>("btn_fechar")->click();
    QTRY_VERIFY(!sobre);

    fs::remove(env.local_app_data() / "Tavernil" / "company_config.json");
    // The company file is read again at each opening, so removing it while the window runs is
    // enough. Without an id the CNPJ line says so, while the company label is left out altogether.
    sobre = abrir_sobre(*w);
    EXPECT_EQ(sobre->findChild<QLabel*>("lbl_cnpj")->text(), "CNPJ: Não configurado");
    EXPECT_FALSE(sobre->findChild<QLabel*>("lbl_empresa"));
}

// ---- FORM. SUBIDA: the rules ----

TEST(PigLiftFields, ReadFromTheHeaderConfiguration) {
    // Each entry covers one rule. "campo" serves as the id when "label" is missing, and "label"
    // wins when both are there. An empty title falls back to the id, a missing "enabled" counts as
    // true, and an entry that is not an object is skipped.
    const Json header = Json::parse(R"({"formulario_subida_fields": [
        {"campo": "CURRAL", "title": "Curral", "enabled": false},
        {"label": "FERRO", "title": ""},
        {"label": "LACRE", "campo": "IGNORADO", "title": "Lacre nº"},
        "não é um campo"]})");
    EXPECT_EQ(ler_campos_subida(header), (std::vector<CampoSubida>{
                                             {"CURRAL", "Curral", false}, {"FERRO", "FERRO", true}, {"LACRE", "Lacre nº", true}}));
    // Fields are written back with "label" alone, whichever key they were read from. The
    // comparison is on the text, so the order of the keys is checked too.
    EXPECT_EQ(campos_subida_json(ler_campos_subida(header)).dump(),
              R"([{"label":"CURRAL","title":"Curral","enabled":false},{"label":"FERRO","title":"FERRO","enabled":true},)"
              R"({"label":"LACRE","title":"Lacre nº","enabled":true}])");
    // A missing key, an empty list and a value that is not a list all lead to the default fields.
    for (const char* vazio : {R"({})", R"({"formulario_subida_fields": []})", R"({"formulario_subida_fields": "x"})"})
        EXPECT_EQ(ler_campos_subida(Json::parse(vazio)), campos_subida_padrao()) << vazio;
    EXPECT_EQ(ids(campos_subida_padrao()),
              (std::vector<std::string>{"CURRAL", "FERRO", "MARCA", "QUANTIDADE", "P_DESTINO", "OBSERVACAO"}));
}

TEST(PigLiftFields, DragTargetAndMove) {
    // Six rows of 30 pixels from y = 100; their middles at 115, 145, ..., 265.
    std::vector<FaixaLinha> linhas;
    for (int i = 0; i < 6; ++i) linhas.push_back({100 + 30 * i, 30});
    struct Case {
        int de, ponteiro;
        std::vector<std::string> ordem;
    } cases[] = {
        {0, 270, {"FERRO", "MARCA", "QUANTIDADE", "P_DESTINO", "OBSERVACAO", "CURRAL"}},  // below every middle
        {3, 110, {"QUANTIDADE", "CURRAL", "FERRO", "MARCA", "P_DESTINO", "OBSERVACAO"}},  // above the first middle
        {2, 170, {"CURRAL", "FERRO", "MARCA", "QUANTIDADE", "P_DESTINO", "OBSERVACAO"}},  // over its own place
        {0, 150, {"FERRO", "MARCA", "CURRAL", "QUANTIDADE", "P_DESTINO", "OBSERVACAO"}},  // lands after the target
    };
    for (const auto& c : cases) {
        auto campos = campos_subida_padrao();
        // In the last case the pointer at 150 is past the middles 115 and 145 but not 175, so the
        // target is row 2. Taking CURRAL out of place 0 and inserting it at index 2 gives FERRO,
        // MARCA, CURRAL. Each case starts from fresh defaults, because mover_campo changes the
        // list in place.
        mover_campo(campos, c.de, alvo_arraste(c.ponteiro, linhas));
        EXPECT_EQ(ids(campos), c.ordem) << c.de << " -> " << c.ponteiro;
    }
    EXPECT_EQ(alvo_arraste(115, linhas), 1);  // exactly on a middle is not below it
    // With no rows there is nothing to aim at, and -1 stands for that.
    EXPECT_EQ(alvo_arraste(0, {}), -1);
}

// ---- FORM. SUBIDA: the tab ----

TEST_F(OptionsMenuTest, PigLiftTabEditsAndPreviewsLive) {
    abrir();
    opcoes();
    EXPECT_EQ(popup->windowTitle(), "OPÇÕES");
    EXPECT_GE(popup->minimumWidth(), 600);
    EXPECT_GE(popup->minimumHeight(), 480);
    auto* abas = popup->findChild<QTabWidget*>();
    EXPECT_EQ(abas->tabText(abas->currentIndex()), "FORM. SUBIDA");
    EXPECT_EQ(previa(), (QStringList{"CURRAL=05", "FERRO=123", "MARCA=ABC", "QUANTIDADE=50",
                                     "P. DESTINO=JOÃO DA SILVA", "DESCRIÇÃO=LOTE MISTO"}));

    // Unticking takes the column out of the preview but leaves the row in the list, so FERRO is
    // still the second row when rows are deleted further down.
    linha(1)->findChild<QCheckBox*>("caixa")->click();
    EXPECT_EQ(previa().size(), 5);
    EXPECT_FALSE(previa().contains("FERRO=123"));

    // A new field typed in lower case, without a title; an empty id is refused.
    clicar(aba_subida(), "btn_criar_campo");
    QDialog* criar = filha("dlg_criar_campo");
    ASSERT_TRUE(criar);
    Aviso aviso;
    // The answer is prepared before the click, because the warning needs someone to close it
    // before the test can continue.
    responder_aviso(&aviso);
    clicar(criar, "btn_criar");
    EXPECT_EQ(aviso.titulo, "Aviso");
    EXPECT_EQ(aviso.texto, "Informe um ID para o campo.");
    ASSERT_TRUE(criar->isVisible());
    criar->findChild<QLineEdit*>("entrada_id")->setText("  lacre ");
    clicar(criar, "btn_criar");
    // "  lacre " is trimmed and upper-cased to "LACRE", and with no title given the id serves as
    // the title.
    QTRY_VERIFY(!filha("dlg_criar_campo"));
    EXPECT_EQ(titulos_lista().back(), "LACRE");
    EXPECT_EQ(previa().back(), "LACRE=");

    // Rename: an emptied title falls back to the id.
    clicar(aba_subida(), "btn_modificar_nome");
    QDialog* renomear = filha("dlg_modificar_nome");
    // The inputs are named after the ids, which do not change when a title does.
    renomear->findChild<QLineEdit*>("titulo_CURRAL")->setText(" Curral nº ");
    renomear->findChild<QLineEdit*>("titulo_OBSERVACAO")->setText("   ");
    clicar(renomear, "btn_salvar");
    QTRY_VERIFY(!filha("dlg_modificar_nome"));
    EXPECT_EQ(titulos_lista().front(), "Curral nº");
    // The column now shows its id and not the default title "DESCRIÇÃO". The sample text is still
    // there, since it belongs to the id and not to the title.
    EXPECT_TRUE(previa().contains("OBSERVACAO=LOTE MISTO"));

    // Delete the second and fourth rows: the others keep their order.
    clicar(aba_subida(), "btn_excluir_campo");
    QDialog* excluir = filha("dlg_excluir_campo");
    auto* lista = excluir->findChild<QListWidget*>("lista_excluir");
    EXPECT_EQ(lista->item(0)->text(), "Curral nº  (ID: CURRAL)");
    lista->item(1)->setSelected(true);
    // Two rows go at once, FERRO at 1 and QUANTIDADE at 3. Removing the first must not shift the
    // second, or P_DESTINO would be lost in place of QUANTIDADE.
    lista->item(3)->setSelected(true);
    clicar(excluir, "btn_excluir");
    QTRY_VERIFY(!filha("dlg_excluir_campo"));
    EXPECT_EQ(titulos_lista(), (QStringList{"Curral nº", "MARCA", "P. DESTINO", "OBSERVACAO", "LACRE"}));

    // Nothing reached the header file before the save.
    EXPECT_FALSE(fs::exists(header_file()));
    QTest::qWait(50);
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        popup->grab().save(QString::fromLocal8Bit(dir) + "/opcoes_form_subida.png");
}

TEST_F(OptionsMenuTest, DraggingARowWithTheMouse) {
    abrir();
    opcoes();
    // Enlarged and given time for layout, so that the six rows have their final positions before
    // coordinates are taken from them.
    popup->resize(700, 700);
    QTest::qWait(50);
    QFrame* primeira = linha(0);
    QFrame* ultima = linha(5);
    // A point 2 pixels above the bottom of the last row, expressed in the first row's coordinates.
    // The press, move and release are all sent to the first row, as happens while a pressed widget
    // holds the mouse, so positions must be relative to it.
    const QPoint abaixo_da_ultima = primeira->mapFromGlobal(ultima->mapToGlobal(QPoint(30, ultima->height() - 2)));
    QTest::mousePress(primeira, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    EXPECT_TRUE(primeira->styleSheet().contains("#90EE90"));
    // Built by hand so that the move reports the left button as held; the button that caused the
    // event is none, since nothing was pressed or released by moving.
    QMouseEvent mover(QEvent::MouseMove, abaixo_da_ultima, primeira->mapToGlobal(abaixo_da_ultima), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(primeira, &mover);
    EXPECT_TRUE(ultima->styleSheet().contains("#E6FFE6"));
    EXPECT_TRUE(aba_subida()->findChild<QFrame*>("marca_alvo")->isVisible());
    QTest::mouseRelease(primeira, Qt::LeftButton, Qt::NoModifier, abaixo_da_ultima);
    QTest::qWait(10);
    // The pointer was below the middle of the last row, so CURRAL goes from first to last and the
    // other five move up one place.
    EXPECT_EQ(titulos_lista(), (QStringList{"FERRO", "MARCA", "QUANTIDADE", "P. DESTINO", "DESCRIÇÃO", "CURRAL"}));
    EXPECT_EQ(previa().back(), "CURRAL=05");
    EXPECT_FALSE(aba_subida()->findChild<QFrame*>("marca_alvo")->isVisible());

    // A click without a move over its own row changes nothing.
    QTest::mouseClick(linha(2), Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    EXPECT_EQ(titulos_lista().at(2), "QUANTIDADE");
}

TEST_F(OptionsMenuTest, SavingThePigLiftColumnsWritesTheHeaderFile) {
    write_file(header_file(), R"({"estabelecimento": "Frigorífico São João",
        "formulario_subida_fields": [{"campo": "CURRAL", "title": "Curral"}, {"label": "FERRO", "enabled": false}]})");
    abrir();
    opcoes();
    // A stored list is shown as it is: two fields give two rows, and the missing defaults are not
    // added.
    EXPECT_EQ(titulos_lista(), (QStringList{"Curral", "FERRO"}));
    // The header is changed elsewhere while the popup is open: that change stays.
    Json outro = *json_utils::read_file(header_file());
    outro["cnpj"] = "12.345.678/0001-90";
    write_file(header_file(), outro.dump());

    Aviso aviso;
    responder_aviso(&aviso);
    // The save has to read the file again and replace just its own key. Writing back the header
    // loaded when the popup opened would lose the "cnpj" added since.
    clicar(aba_subida(), "btn_salvar_configuracoes");
    EXPECT_EQ(aviso.titulo, "Sucesso");
    EXPECT_EQ(aviso.texto, "Configurações salvas com sucesso!");
    QTRY_VERIFY(!popup);
    // The old "campo" key comes back as "label", and the missing title and tick are filled in with
    // the id and true.
    EXPECT_EQ(campos_gravados(), Json::parse(R"([{"label": "CURRAL", "title": "Curral", "enabled": true},
                                                 {"label": "FERRO", "title": "FERRO", "enabled": false}])"));
    const Json gravado = *json_utils::read_file(header_file());
    EXPECT_EQ(gravado["estabelecimento"], "Frigorífico São João");
    EXPECT_EQ(gravado["cnpj"], "12.345.678/0001-90");
    // The window's copy must match the disk after a save, since other code can read it without
    // opening the file.
    EXPECT_EQ(w->header_config["formulario_subida_fields"], campos_gravados());

    // Every field deleted: an empty list is stored, and the next opening shows the defaults.
    opcoes();
    clicar(aba_subida(), "btn_excluir_campo");
    QDialog* excluir = filha("dlg_excluir_campo");
    excluir->findChild<QListWidget*>("lista_excluir")->selectAll();
    clicar(excluir, "btn_excluir");
    QTRY_VERIFY(titulos_lista().isEmpty());
    EXPECT_TRUE(previa().isEmpty());
    // Prepared again, because this save shows a message box of its own.
    responder_aviso(&aviso);
    clicar(aba_subida(), "btn_salvar_configuracoes");
    QTRY_VERIFY(!popup);
    EXPECT_EQ(campos_gravados(), Json::array());
    opcoes();
    // The six defaults return because an empty stored list is read as if there were none, so a
    // user cannot keep a sheet without columns this way.
    EXPECT_EQ(titulos_lista().size(), 6);
}

TEST_F(OptionsMenuTest, AFailedHeaderSaveIsShownAndKeepsThePopup) {
    abrir();
    const Json antes = w->header_config;
    opcoes();
    write_file(header_file() / "ocupado", "x");  // a folder where the file must be written
    Aviso aviso;
    responder_aviso(&aviso);
    clicar(aba_subida(), "btn_salvar_configuracoes");
    EXPECT_EQ(aviso.titulo, "Erro");
    EXPECT_EQ(aviso.icone, QMessageBox::Critical);
    EXPECT_NE(aviso.texto.find("Não foi possível salvar o cabeçalho"), std::string::npos) << aviso.texto;
    // The popup stays open after a failed save, so the edits are still there to be saved again;
    // the pointer is tested first because it would be null after a closing.
    EXPECT_TRUE(popup && popup->isVisible());
    // The copy in memory must not take over settings that never reached the file.
    EXPECT_EQ(w->header_config, antes);
}

// ---- CAMPOS GERAIS ----

TEST_F(OptionsMenuTest, GeneralFieldVisibilitySavedAndApplied) {
    abrir();
    w->config_visibility.erase("prop_destino");  // a key without a value starts ticked
    w->config_visibility["fazenda"] = false;
    opcoes(ABA_CAMPOS_GERAIS);
    auto* abas = popup->findChild<QTabWidget*>();
    EXPECT_EQ(abas->tabText(abas->currentIndex()), "CAMPOS GERAIS");
    EXPECT_FALSE(popup->findChild<QCheckBox*>("visivel_fazenda")->isChecked());
    EXPECT_TRUE(popup->findChild<QCheckBox*>("visivel_prop_destino")->isChecked());
    popup->findChild<QCheckBox*>("visivel_gta")->setChecked(false);

    Aviso aviso;
    responder_aviso(&aviso);
    // The save writes the ticks of the fields and not just the one changed here: prop_destino,
    // which had no value at all, is stored as true because its box started ticked.
    clicar(popup, "btn_salvar_visibilidade");
    EXPECT_EQ(aviso.titulo, "Sucesso");
    EXPECT_EQ(aviso.texto, "Configurações de visibilidade salvas!");
    // Unlike the pig lift save, this one leaves the popup open, and the failing save below relies
    // on that.
    EXPECT_TRUE(popup->isVisible());
    const Json gravado = *json_utils::read_file(env.app_dir() / "visibility_config.json");
    EXPECT_EQ(gravado["gta"], false);
    EXPECT_EQ(gravado["fazenda"], false);
    EXPECT_EQ(gravado["prop_destino"], true);
    // The change reaches the entry form at once. isHidden() looks at the field's own state, so the
    // answer does not depend on whether the window around it is on screen.
    EXPECT_TRUE(w->campos_entrada_lote.get("gta")->isHidden());

    // A file that cannot be written is reported, not hidden behind the success message.
    fs::remove(env.app_dir() / "visibility_config.json");
    // Writing a file below this path turns visibility_config.json into a folder. The real file had
    // to be removed first, as the two cannot share a name.
    write_file(env.app_dir() / "visibility_config.json" / "ocupado", "x");
    responder_aviso(&aviso);
    clicar(popup, "btn_salvar_visibilidade");
    EXPECT_EQ(aviso.titulo, "Erro");
    EXPECT_NE(aviso.texto.find("Erro ao salvar visibilidade"), std::string::npos) << aviso.texto;
}

TEST_F(OptionsMenuTest, UnknownTabNameOpensTheFirstTab) {
    abrir();
    // A wrong name is not an error: the popup still opens, on the first tab, so a caller with an
    // outdated name gets a usable dialog.
    opcoes("INEXISTENTE");
    auto* abas = popup->findChild<QTabWidget*>();
    EXPECT_EQ(abas->tabText(abas->currentIndex()), "ATALHOS");
    QStringList teclas;
    for (auto* l : popup->findChild<QWidget*>("aba_atalhos")->findChildren<QLabel*>()) teclas << l->text();
    EXPECT_TRUE(teclas.contains("CTRL + ↑ / CTRL + ↓"));
    EXPECT_TRUE(teclas.contains("Tabela (Seleção Múltipla)"));
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR")) {
        popup->grab().save(QString::fromLocal8Bit(dir) + "/opcoes_atalhos.png");
        abas->setCurrentIndex(2);
        popup->grab().save(QString::fromLocal8Bit(dir) + "/opcoes_campos_gerais.png");
    }
}
