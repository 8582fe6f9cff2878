// The header editor "Cabeçalho PDF": the list of templates and downloaded
// models, the company header saved key by key (emptied fields back to the
// default, titles and the settings dialog's lists kept), the standard models
// ticked as using the default header, a model's form and its sample PDF, and
// the live refresh that writes once per pause in typing.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "core/config/config.hpp"
#include "gui/modal_support.hpp"
#include "support/pdf_probe.hpp"
#include "support/test_env.hpp"
#include "ui/main_window.hpp"
#include "ui/options/header_pdf_editor.hpp"
#include "ui/options/ui_ops_interface_menu.hpp"
#include "ui/window/ui_ops_interface.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace ui;
using gui_test::Aviso;
using gui_test::responder_aviso;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

class HeaderEditorTest : public gui_test::JanelaFixture {
protected:
    // The editor goes before the base class tears down the environment. The opener is static and
    // outlives a test, so it is emptied here; otherwise a later test could call a lambda that
    // refers to a dead local variable.
    void TearDown() override {
        editor.reset();
        HeaderPdfEditor::set_abridor({});
        JanelaFixture::TearDown();
    }

    fs::path header_file() const { return env.app_dir() / "header_config.json"; }
    fs::path models() const { return env.app_dir() / "ModelosPDF"; }
    // A store model as the installer leaves it; its script would leave a mark if it ever ran.
    void modelo_baixado(const std::string& pasta, const std::string& nome) const {
        // The name is pasted into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        write_file(models() / pasta / "modelo.json", R"({"nome": ")" + nome + R"("})");
        write_file(models() / pasta / "modelo.py",
                   "open(r'" + (env.app_dir() / "rodou.txt").string() + "', 'w').write('x')\n");
        write_file(models() / pasta / ".downloaded", "");
    }
    // A file that doesn't parse gives a null value, on which contains() is false. Checks that a
    // key is absent therefore mean something only after the save itself was confirmed.
    Json header() const { return json_utils::parse(read_file(header_file())).value_or(Json()); }

    // Hides the base fixture's abrir(): here only the editor opens, without the main window. The
    // assignment builds the new editor before destroying the old one, so a test that reopens it
    // calls editor.reset() first.
    void abrir() { editor = std::make_unique<HeaderPdfEditor>(&dono, ""); }
    // The position in sources() doubles as the row in the list widget; -1 means no entry has that
    // name.
    int linha(const std::string& nome) const {
        const auto& s = editor->sources();
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i].nome == nome) return static_cast<int>(i);
        return -1;
    }
    QListWidget* lista() const { return editor->findChild<QListWidget*>("lista_cabecalhos"); }
    // Searches the form now shown and gives null when it has no such key. Tests ask again each
    // time instead of keeping the pointer, since selecting another entry changes the form.
    QLineEdit* campo(const std::string& key) const {
        auto it = editor->entries().find(key);
        return it == editor->entries().end() ? nullptr : it->second;
    }
    QPushButton* botao(const QString& texto) const {
        for (auto* b : editor->findChildren<QPushButton*>())
            if (b->text() == texto) return b;
        return nullptr;
    }
    Aviso clicar_com_aviso(const QString& texto) {
        Aviso a;
        // The answer has to be arranged before the click, because a modal message box keeps
        // click() from returning until it is closed.
        responder_aviso(&a);
        botao(texto)->click();
        return a;
    }

    QWidget dono;
    // Declared after dono so that it is destroyed first; a QWidget deletes its children, and the
    // opposite order could delete the editor twice.
    std::unique_ptr<HeaderPdfEditor> editor;
};

}  // namespace

TEST_F(HeaderEditorTest, CompanyHeaderSavesTheFormAndKeepsTheRest) {
    // Covers the different fates of a key: "estabelecimento" is retyped, "sie" is emptied, and the
    // title and the field list are left alone and must survive the save.
    write_file(header_file(), R"({"estabelecimento": "ANTIGO", "sie": "123", "titulo_descida": "MINHA DESCIDA",
        "formulario_subida_fields": [{"label": "CURRAL", "title": "CUR", "enabled": true}]})");
    abrir();
    EXPECT_EQ(editor->windowTitle(), "Cabeçalho PDF");
    EXPECT_GE(editor->minimumWidth(), 200);
    ASSERT_EQ(linha("Padrão"), 0) << "without pdf_templates.json the built-in template comes first";
    EXPECT_EQ(editor->findChild<QLabel*>("titulo_entrada")->text(), "Padrão");
    ASSERT_TRUE(campo("sie"));
    EXPECT_EQ(campo("sie")->text(), "123");
    EXPECT_TRUE(editor->checkboxes().empty());
    bool aviso_sem_modelos = false;
    for (auto* l : editor->findChildren<QLabel*>())
        aviso_sem_modelos |= l->text() == "Nenhum modelo baixado ainda. Baixe e integre modelos na Central de Modelos.";
    EXPECT_TRUE(aviso_sem_modelos);

    campo("estabelecimento")->clear();
    QTest::keyClicks(campo("estabelecimento"), "FRIGO X");
    campo("sie")->clear();
    // A decimal comma is accepted, so "4,2" is stored as 4.2, while the unreadable "abc" in the
    // height ends up as 1.6.
    campo("logo_width_cm")->setText("4,2");
    campo("logo_height_cm")->setText("abc");
    const Aviso a = clicar_com_aviso("SALVAR");
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_EQ(a.texto, "Cabeçalho do sistema salvo com sucesso!\n\nArquivo: " + header_file().string());
    const Json h = header();
    EXPECT_EQ(h.value("estabelecimento", ""), "FRIGO X");
    EXPECT_FALSE(h.contains("sie")) << "an emptied field goes back to the default";
    EXPECT_EQ(h.value("titulo_descida", ""), "MINHA DESCIDA");
    ASSERT_TRUE(h.contains("formulario_subida_fields"));
    EXPECT_EQ(h["formulario_subida_fields"][0].value("title", ""), "CUR");
    EXPECT_DOUBLE_EQ(h.value("logo_width_cm", 0.0), 4.2);
    EXPECT_DOUBLE_EQ(h.value("logo_height_cm", 0.0), 1.6);
    // With no standard model there are no checkboxes, so the save must not write a list of ticked
    // models.
    EXPECT_FALSE(h.contains("docs_usam_padrao"));
}

TEST_F(HeaderEditorTest, TickedStandardModelsAndAStaleListWithoutModels) {
    // Names a model that is not in the models folder yet, which makes the list stale.
    write_file(header_file(), R"({"docs_usam_padrao": ["__doc_currais__"]})");
    abrir();
    Aviso a = clicar_com_aviso("SALVAR");
    EXPECT_EQ(a.titulo, "Sucesso");
    EXPECT_FALSE(header().contains("docs_usam_padrao")) << "no standard model downloaded: the stale list goes";
    editor.reset();

    modelo_baixado("Descida", "Descida");
    modelo_baixado("Currais", "Currais");
    write_file(models() / "Meu" / "gerar.py", "x = 1\n");                     // a custom model gets no checkbox
    write_file(models() / "Outro" / "modelo.json", R"({"nome": "Padrão"})");  // named like the template
    abrir();
    ASSERT_EQ(linha("Padrão"), 0);
    // Five candidates give four entries: the template, Descida, Currais and Meu, with "Outro"
    // absorbed because its JSON calls it "Padrão".
    EXPECT_EQ(editor->sources().size(), 4u) << "a model named like a template is listed once, as the template";
    EXPECT_EQ(editor->sources()[0].tipo, "template");
    EXPECT_GE(linha("Meu"), 0);
    ASSERT_EQ(editor->checkboxes().size(), 2u);
    for (const auto& [pasta, caixa] : editor->checkboxes()) {
        EXPECT_TRUE(caixa->isChecked()) << "no list yet: every model uses the default header";
        // Unticking one of the two shows that the save records the ticked models, not the whole
        // set.
        if (pasta == "Currais") caixa->setChecked(false);
    }
    a = clicar_com_aviso("SALVAR");
    EXPECT_EQ(a.titulo, "Sucesso");
    // The list holds document keys rather than folder names: "Descida" is stored as
    // "__doc_descida__".
    EXPECT_EQ(header()["docs_usam_padrao"], Json::array({"__doc_descida__"}));
}

TEST_F(HeaderEditorTest, ModelEntrySampleShowsTheTypedTitleAndRunsNoModel) {
    modelo_baixado("Descida", "Descida");
    QUrl aberto;
    // Stands in for the system's PDF viewer: it records the address and reports success, so
    // nothing opens on the screen.
    HeaderPdfEditor::set_abridor([&](const QUrl& u) {
        aberto = u;
        return true;
    });
    abrir();
    const int r = linha("Descida");
    ASSERT_GE(r, 0);
    // Changing the row switches the editor to that model's form, so campo() searches the model's
    // fields from here on.
    lista()->setCurrentRow(r);
    ASSERT_EQ(editor->current_key(), "Descida");
    ASSERT_TRUE(campo("titulo_descida")) << "a standard model's form shows its titles";
    for (const char* k : {"estabelecimento", "sie", "endereco", "municipio", "logo_path", "logo_width_cm"})
        EXPECT_TRUE(campo(k)) << k;
    EXPECT_TRUE(editor->checkboxes().empty());
    EXPECT_FALSE(campo("titulo_descida")->text().isEmpty()) << "the default title shows";
    // keyClicks types into the existing text, so the default title has to be cleared first.
    campo("titulo_descida")->clear();
    QTest::keyClicks(campo("titulo_descida"), "DESCIDA DA SEGUNDA");
    // Clicked before SALVAR, so the title found in the PDF can only have come from the form, not
    // from a saved file.
    botao("PRÉVIA")->click();
    ASSERT_TRUE(aberto.isLocalFile());
    EXPECT_TRUE(aberto.toLocalFile().startsWith(editor->pasta_previas()));
    EXPECT_NE(test_support::pdf_text(aberto.toLocalFile().toStdString()).find("DESCIDA DA SEGUNDA"), std::string::npos);

    const Aviso a = clicar_com_aviso("SALVAR");
    EXPECT_EQ(a.texto, "Cabeçalho do modelo 'Descida' salvo com sucesso!");
    // A model's header is kept in its own file under its document key, apart from the company's
    // header_config.json.
    const Json overrides = json_utils::parse(read_file(env.app_dir() / "modelos_header_config.json")).value_or(Json());
    ASSERT_TRUE(overrides.contains("__doc_descida__"));
    EXPECT_EQ(overrides["__doc_descida__"].value("titulo_descida", ""), "DESCIDA DA SEGUNDA");
    EXPECT_FALSE(overrides["__doc_descida__"].contains("docs_usam_padrao"));
    EXPECT_FALSE(fs::exists(env.app_dir() / "rodou.txt")) << "the sample never runs the model";

    // Back to the company's header: the override goes after a confirmation.
    Aviso pergunta, fim;
    // Two boxes come one after the other. The handler for the question arranges the answer to the
    // closing notice before it presses Yes, because that click is what brings the notice up. The
    // handler itself must be in place before "Usar Padrão" is clicked.
    gui_test::quando_aparecer<QMessageBox>([&](QMessageBox* m) {
        pergunta = {m->windowTitle().toStdString(), m->text().toStdString(), m->icon()};
        responder_aviso(&fim);
        m->button(QMessageBox::Yes)->click();
    });
    botao("Usar Padrão")->click();
    EXPECT_EQ(pergunta.titulo, "Confirmar");
    EXPECT_EQ(pergunta.texto, "Remover o cabeçalho customizado de 'Descida' e usar o padrão da empresa?");
    EXPECT_EQ(fim.texto, "Modelo voltará a usar o cabeçalho padrão da empresa.");
    // A missing file counts as an empty object, so the check holds whether the key was removed or
    // the whole file was.
    EXPECT_FALSE(json_utils::parse(read_file(env.app_dir() / "modelos_header_config.json"))
                     .value_or(Json::object())
                     .contains("__doc_descida__"));
    // The form must be refilled after the removal, not just the file changed.
    EXPECT_NE(campo("titulo_descida")->text(), "DESCIDA DA SEGUNDA");

    // The sample folder goes away with the window.
    const QString pasta = editor->pasta_previas();
    editor.reset();
    EXPECT_FALSE(fs::exists(pasta.toStdString()));
}

TEST_F(HeaderEditorTest, ThreeLettersWithinTheDelayWriteOneSample) {
    abrir();
    QTRY_COMPARE(editor->previas_gravadas(), 1);  // the sample of the opening
    QTest::qWait(100);
    ASSERT_TRUE(campo("endereco"));
    // Each letter restarts the delay, so three quick letters count as one pause. One sample per
    // letter would take the counter from 1 to 4 instead of 2.
    QTest::keyClicks(campo("endereco"), "abc");
    QTest::qWait(150);
    EXPECT_EQ(editor->previas_gravadas(), 1) << "nothing before the pause";
    QTRY_COMPARE(editor->previas_gravadas(), 2);
    // A quiet stretch after the second sample, long enough for a late extra write to show up in
    // the count.
    QTest::qWait(600);
    EXPECT_EQ(editor->previas_gravadas(), 2);
}

TEST_F(HeaderEditorTest, OpenedFromTheOptionsMenu) {
    criar();
    setup_options_menu(*w);
    ASSERT_TRUE(w->menubar);
    QAction* entrada = nullptr;
    // The options menu is the first one on the bar, and its entry is found by its exact text.
    for (QAction* a : w->menubar->actions().front()->menu()->actions())
        if (a->text() == "Opções (Cabeçalho / PDF)") entrada = a;
    ASSERT_TRUE(entrada);
    // The lookup that follows relies on trigger() returning while the editor is still open, so the
    // editor has to be shown without a blocking exec() even though it is application-modal.
    entrada->trigger();
    auto* aberto = w->janela_principal->findChild<HeaderPdfEditor*>("header_pdf_editor");
    ASSERT_TRUE(aberto);
    EXPECT_TRUE(aberto->isVisible());
    EXPECT_EQ(aberto->windowModality(), Qt::ApplicationModal);
    // Closed here so that an application-modal window doesn't go on blocking input to the others.
    aberto->close();
}
