// GERAR DOCUMENTOS from the main window: the shipped models over the day's
// records into the day folder, the progress window's lines and bar, the
// summary; one run at a time; and the grid's "Gerar PDF com Template...".

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <set>

#include "core/config/config.hpp"
#include "gui/window_fixture.hpp"
#include "models/model_fixture.hpp"
#include "models/modelos_embutidos.hpp"
#include "store/database.hpp"
#include "support/pdf_probe.hpp"
#include "sync/cloud_link.hpp"
#include "ui/documents/rh_documentos.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

using namespace ui;
namespace fs = std::filesystem;

namespace {

// Drives document generation from the main window to the files on disk: lots are stored, models
// are put in place, the handler starts a run, and its progress window is polled until the status
// line reports an end. The run goes on after the handler returns, so status, log and day folder
// are examined only after that wait. The lots share one date, which names the folder, and their
// totals are derived from the head counts, so the figures checked in the PDFs follow from the
// arguments. Helpers that answer message boxes are set up before the call that raises the box.
Json lote(const char* especie, const char* ferro, const char* curral, const char* gta, int machos, int femeas,
          const char* cidade) {
    return {{"HORA", "07:30"},
            {"CURRAL", curral},
            {"FERRO", ferro},
            {"ESPÉCIE", especie},
            {"MACHOS", std::to_string(machos)},
            {"FÊMEAS", std::to_string(femeas)},
            {"TOTAL", std::to_string(machos + femeas)},
            {"MUNICÍPIO (ORIGEM)", cidade},
            {"NOME DA FAZENDA", std::string("Fazenda ") + ferro},
            {"PROP. (DESTINO)", "Frigorífico Modelo"},
            {"PROP. (ORIGEM)", std::string("Produtor ") + ferro},
            {"DATA", "05/03/2026"},
            {"G.T.A.", gta}};
}

class GerarDocumentos : public gui_test::JanelaFixture {
protected:
    // The year-first form of the DATA that lote writes, 05/03/2026. The two must be changed
    // together.
    fs::path dia() const { return f.env.desktop_data() / "2026-03-05"; }

    // The cattle lots hold 9, 6 and 4 head: 19 in all, 15 with a GTA and 4 without. The pigs hold
    // 10 with and 4 without. The cattle come from two cities, one of them twice, so there is a
    // city order to confirm.
    void registros_do_dia() {
        for (Json r :
             {lote("Bovino", "A", "1", "111111", 6, 3, "Feira de Santana"),
              lote("Bovino", "B", "2", "222222", 4, 2, "Ipirá"), lote("Bovino", "C", "3", "", 2, 2, "Feira de Santana"),
              lote("Suíno", "S1", "10", "333333", 5, 5, "Irecê"), lote("Suíno", "S2", "11", "", 3, 1, "Irecê")})
            ASSERT_TRUE(database::salvar_registro(r).ok);
    }

    // The open progress window (a closed one may linger until it is deleted).
    QDialog* progresso() {
        QDialog* aberta = nullptr;
        for (QDialog* d : w->janela_principal->findChildren<QDialog*>("janela_progresso_modelo"))
            if (d->isVisible()) aberta = d;
        return aberta;
    }
    // This helper and the next use p and the child they find without a check, so they need a
    // progress window that still exists.
    static QString status(QDialog* p) { return p->findChild<QLabel*>("status")->text(); }
    static QString log(QDialog* p) { return p->findChild<QPlainTextEdit*>("log")->toPlainText(); }
    // The prefix covers both "Concluído com Sucesso!" and "Concluído com Avisos", and a fatal
    // error ends the wait as well. A true result therefore says only that the run is over; the
    // test must still check how it ended.
    static bool terminou(QDialog* p) {
        const QString s = status(p);
        return s.startsWith("Concluído") || s == "Erro Fatal!";
    }

    std::vector<std::string> arquivos_do_dia() const {
        std::vector<std::string> out;
        // Iterating a missing folder would throw, so a run that made nothing yields an empty list
        // and an ordinary failed check.
        if (!fs::is_directory(dia())) return out;
        for (const auto& e : fs::directory_iterator(dia())) out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes primeiro pick the same file each time when
        // several share a prefix.
        std::sort(out.begin(), out.end());
        return out;
    }
    bool ha_arquivo(const std::string& inicio) const {
        for (const auto& n : arquivos_do_dia())
            if (n.starts_with(inicio) && n.ends_with(".pdf")) return true;
        return false;
    }
    // Returns an empty path when nothing matches, so callers first assert with ha_arquivo. Unlike
    // that check it does not look at the extension.
    fs::path primeiro(const std::string& inicio) const {
        for (const auto& n : arquivos_do_dia())
            if (n.starts_with(inicio)) return dia() / n;
        return {};
    }

    // As a member of the derived fixture it is constructed after the base fixture and destroyed
    // before it.
    model_tests::ModelFolder f;
};

// A model that takes a while, so a second start finds the first one working.
const char* SCRIPT_LENTO = R"PY(
import time

def executar(dados_csv, empresa, caminho_saida):
    time.sleep(1.5)
    return []
)PY";

}  // namespace

TEST_F(GerarDocumentos, TheShippedModelsWriteTheDaysDocuments) {
    ASSERT_TRUE(model_store::instalar_modelos_embutidos().erros.empty());
    registros_do_dia();
    criar();
    // The shipped Descida asks the city order of the cattle: the clerk confirms it.
    int dialogos = 0;
    QTimer clerk;
    clerk.setInterval(20);
    // A timer can answer the city dialog even while that dialog runs its own event loop, where
    // code after the handler call would not be reached. The top-level widgets are searched again
    // at each tick because the dialog appears at some point during the run.
    QObject::connect(&clerk, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() != "CityReorderDialog" || !top->isVisible() || top->property("respondido").toBool())
                continue;
            // Marks the dialog as answered, so a later tick that still finds it visible neither
            // clicks again nor counts it twice; dialogos is then the number of dialogs, not of
            // ticks.
            top->setProperty("respondido", true);
            ++dialogos;
            // The click is posted to the event loop, so the dialog does not close while the widget
            // list is being walked. With the button as context, the call is dropped if the button
            // is destroyed first.
            for (QPushButton* b : top->findChildren<QPushButton*>())
                if (b->text() == "CONFIRMAR E GERAR PDF") QTimer::singleShot(0, b, [b] { b->click(); });
        }
    });
    clerk.start();
    gerar_documentos_handler(*w);
    QDialog* p = progresso();
    ASSERT_TRUE(p);
    EXPECT_EQ(w->_modelo_progress_window.data(), p);
    EXPECT_EQ(p->windowTitle(), "Gerando Documentos...");
    EXPECT_TRUE(p->findChild<QLabel*>("rotulo_resumo"));
    // Holds because the handler returns while the run is still working; the same button is
    // expected to be enabled once the run ends.
    EXPECT_FALSE(p->findChild<QPushButton*>("btn_abrir_pasta")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(terminou(p), 60000);

    const QString texto = log(p);
    EXPECT_EQ(status(p), "Concluído com Sucesso!") << texto.toStdString();
    EXPECT_EQ(dialogos, 1);  // cattle only: the pig order is drawn without asking
    EXPECT_EQ(p->findChild<QProgressBar*>("barra")->value(), 100);
    EXPECT_TRUE(p->findChild<QPushButton*>("btn_abrir_pasta")->isEnabled());
    for (const char* nome : {"Currais", "Descida", "Ficha Tavernil", "Rastreabilidade", "Tavernil"})
        EXPECT_TRUE(texto.contains(QString("✓ Modelo '%1': ").arg(nome))) << nome << "\n" << texto.toStdString();
    EXPECT_FALSE(texto.contains("☁️"));  // the run sends nothing to object storage and claims nothing
    EXPECT_TRUE(texto.contains("=== RESUMO FINAL ==="));
    EXPECT_TRUE(texto.contains("Envio Escritório: não enviado (servidor não configurado)"));

    EXPECT_TRUE(fs::exists(dia() / "DESCIDA BOVINO.pdf")) << testing::PrintToString(arquivos_do_dia());
    // 19 is 9 + 6 + 4, so the descent sheet includes the cattle lot without a GTA.
    EXPECT_NE(test_support::pdf_text(dia() / "DESCIDA BOVINO.pdf").find("TOTAL = 19"), std::string::npos);
    EXPECT_TRUE(fs::exists(dia() / "CURRAIS.pdf"));
    // The number in these names is the head count: lots A and B give 9 + 6 = 15 with a GTA, lot C
    // gives 4 without.
    EXPECT_TRUE(fs::exists(dia() / "Rastr_15_BOVINO_COM_GTA.pdf"));
    EXPECT_TRUE(fs::exists(dia() / "Rastr_4_BOVINO_SEM_GTA.pdf"));
    EXPECT_TRUE(ha_arquivo("FICHA_TAVERNIL_GTA_"));
    EXPECT_TRUE(ha_arquivo("TAVERNIL_SUINO_"));
    // An ASSERT, because the next line would otherwise hand an empty path to the PDF reader.
    ASSERT_TRUE(ha_arquivo("TAVERNIL_BOVINO_"));
    EXPECT_NE(test_support::pdf_text(primeiro("TAVERNIL_BOVINO_")).find("FREQUÊNCIA DIÁRIA"), std::string::npos);

    // Nothing was handed to the office upload.
    for (const auto& call : cloud_link_calls::recorded()) EXPECT_EQ(call.find("enviar_relatorio"), std::string::npos);
}

TEST_F(GerarDocumentos, WithoutModelsTheRunSaysSoAndSendsNothing) {
    criar();
    // A date unlike that of the lots elsewhere, so the folder checked at the end can only have
    // been named from the form.
    w->entrada_data_principal->setText("15/03/2026");
    gerar_documentos_handler(*w);
    QDialog* p = progresso();
    ASSERT_TRUE(p);
    QTRY_VERIFY_WITH_TIMEOUT(terminou(p), 20000);
    const QString texto = log(p);
    // Having no model at all still ends in success: the log carries the notice and the summary
    // counts zero files, but the status does not turn into a warning.
    EXPECT_EQ(status(p), "Concluído com Sucesso!");
    // Either opening is accepted for the web step, so the test does not depend on which of the two
    // the run reports.
    EXPECT_TRUE(texto.contains("Backup Web: ") || texto.contains("Sincronização Web: ")) << texto.toStdString();
    EXPECT_TRUE(
        texto.contains("⚠️ Nenhum modelo baixado. Baixe e integre modelos na Central de Modelos para gerar "
                       "documentos."));
    EXPECT_TRUE(texto.contains("Modelos: 0 arquivo(s)"));
    EXPECT_TRUE(texto.contains("Envio Escritório: não enviado (servidor não configurado)"));
    // No record at all: the day folder takes the form's date.
    EXPECT_TRUE(fs::is_directory(f.env.desktop_data() / "2026-03-15"));
}

TEST_F(GerarDocumentos, AModelThatAnswersNothingIsAWarning) {
    f.add_downloaded("vazio", {{"modelo.json", R"({"nome": "Modelo Vazio", "tipo": "script"})"},
                               {"modelo.py", "def executar(dados_csv, empresa, caminho_saida):\n    return []\n"}});
    // The second model raises instead of returning an empty list. Its exception text, "sem papel",
    // must appear after the model's name in the log.
    f.add_downloaded("quebra", {{"modelo.json", R"({"nome": "Quebrado", "tipo": "script"})"},
                                {"modelo.py",
                                 "def executar(dados_csv, empresa, caminho_saida):\n"
                                 "    raise RuntimeError('sem papel')\n"}});
    criar();
    gerar_documentos_handler(*w);
    QDialog* p = progresso();
    ASSERT_TRUE(p);
    QTRY_VERIFY_WITH_TIMEOUT(terminou(p), 20000);
    const QString texto = log(p);
    // A failing model does not make the run fatal: both models get their own line and the summary
    // is still written, with zero files.
    EXPECT_EQ(status(p), "Concluído com Avisos");
    EXPECT_TRUE(texto.contains("❌ Modelo 'Modelo Vazio': ")) << texto.toStdString();
    EXPECT_TRUE(texto.contains("❌ Modelo 'Quebrado': sem papel")) << texto.toStdString();
    EXPECT_TRUE(texto.contains("Modelos: 0 arquivo(s)"));
}

TEST_F(GerarDocumentos, OneRunAtATime) {
    f.add_downloaded("lento", {{"modelo.json", R"({"nome": "Lento", "tipo": "script"})"}, {"modelo.py", SCRIPT_LENTO}});
    criar();
    gerar_documentos_handler(*w);
    QDialog* p = progresso();
    ASSERT_TRUE(p);
    // Closing the window does not stop the run: a second start is refused.
    p->findChild<QPushButton*>("btn_fechar")->click();
    // Lets the close take effect, so that progresso() no longer counts the first window. The retry
    // loop below relies on this to tell a new run from the old one.
    QApplication::processEvents();
    gui_test::Aviso aviso;
    // Set up before the second start, whose refusal comes as a message box that needs an answer.
    gui_test::responder_aviso(&aviso);
    gerar_documentos_handler(*w);
    EXPECT_EQ(aviso.titulo, "Aviso");
    EXPECT_EQ(aviso.texto, "Já existe uma geração de documentos em andamento.");
    // Once it ends, a new run starts: asked again (each refusal answered) until it does.
    QDialog* segunda = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // A fresh answerer for each attempt, since a start made while the slow model is still
            // working is refused with a box. In that case progresso() finds nothing visible, and
            // the 100 ms wait keeps events flowing so the first run can finish. A visible window
            // means the new run was accepted.
            gui_test::Respostas recusa(QMessageBox::Ok);
            gerar_documentos_handler(*w);
            if ((segunda = progresso())) return true;
            QTest::qWait(100);
            return false;
        }(),
        15000);
    // Waiting for the end keeps this run from still working while the fixture is torn down.
    QTRY_VERIFY_WITH_TIMEOUT(terminou(segunda), 20000);
}

TEST_F(GerarDocumentos, TemplateDialogEndsInTheRemovedEngineError) {
    // Stored before the window opens, so that the grid has rows to select later.
    registros_do_dia();
    abrir();
    // A templates file that cannot be read leaves no template at all.
    test_support::write_file(config::get_company_pdf_templates_path(), "{quebrado");
    {
        gui_test::Aviso aviso;
        gui_test::responder_aviso(&aviso);
        gerar_pdf_com_template_handler(*w);
        EXPECT_EQ(aviso.texto, "Nenhum template encontrado. Crie um no Designer PDF (Opções).");
    }
    // Empty backgrounds and coordinates are enough for both names to be offered. With templates
    // present, the handler gets past its first check and reaches the one on the selection.
    test_support::write_file(
        config::get_company_pdf_templates_path(),
        R"({"Ficha A": {"background": "", "coords": {}}, "Ficha B": {"background": "", "coords": {}}})");
    {
        gui_test::Aviso aviso;
        gui_test::responder_aviso(&aviso);
        w->treeview_dados->clear_row_selection();
        gerar_pdf_com_template_handler(*w);
        EXPECT_EQ(aviso.texto, "Selecione pelo menos um registro na tabela.");
    }
    const auto iids = w->treeview_dados->grid_model()->iids();
    ASSERT_FALSE(iids.empty());
    w->treeview_dados->select_iids({iids.front()});
    // The handler returns with the dialog still open, which is why the test can look it up and
    // press its button afterwards.
    gerar_pdf_com_template_handler(*w);
    auto* d = w->janela_principal->findChild<QDialog*>("escolher_template");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->windowTitle(), "Escolher Template");
    auto* escolha = d->findChild<QComboBox*>("template");
    ASSERT_EQ(escolha->count(), 2);
    EXPECT_EQ(escolha->currentText(), "Ficha A");
    gui_test::Aviso erro;
    // Has to be ready before the click. The error may arrive after the click has returned, so its
    // title is polled instead of read at once.
    gui_test::responder_aviso(&erro);
    d->findChild<QPushButton*>("btn_gerar_pdf")->click();
    QTRY_VERIFY(!erro.titulo.empty());
    EXPECT_EQ(erro.titulo, "Erro");
    EXPECT_EQ(erro.texto, "Falha ao gerar PDF: O motor de templates antigo foi removido.");
    // The failed attempt still leaves the day folder in place, named after the date of the stored
    // lots.
    EXPECT_TRUE(fs::is_directory(dia()));
}
