// The "Observações" dialog and the live observation file: typing reaches the
// file upper-cased, the save writes the text as typed, the history row and the
// push to the hosted server (a loopback fake), the dialog's poll, the local
// poll of the main window, and failures that must keep the dialog open.

#include <gtest/gtest.h>

#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "core/config/config.hpp"
#include "store/database.hpp"
#include "support/http_fake.hpp"
#include "support/test_env.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/documents/rh_observacoes.hpp"
#include "ui/main_window.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

// The tests open the dialog on a window built by the base fixture and then compare the places the
// text can reach: the live file, the window's observacoes_descida and the box
// lbl_observacoes_view. The dialog and its widgets are looked up by object name on each call and
// not kept, because a save closes the dialog and a stored pointer would dangle.
class ObservacoesTest : public gui_test::JanelaFixture {
protected:
    // The fake's address is set and the values are reloaded before abrir(), so the window is built
    // with the loopback address already in force. In the other order it would start with the
    // address from before.
    void abrir_com(HttpFake& fake) {
        env.set("SERVER_URL", fake.base());
        database::reload_values();
        abrir();
    }
    QDialog* dialogo() { return w->janela_principal->findChild<QDialog*>("dialogo_observacoes"); }
    QPlainTextEdit* caixa() { return dialogo() ? dialogo()->findChild<QPlainTextEdit*>("texto_observacoes") : nullptr; }
    // Needs an open dialog, since the result of dialogo() is used without a check. A text that no
    // button carries gives null.
    QPushButton* botao(const char* texto) {
        for (auto* b : dialogo()->findChildren<QPushButton*>())
            if (b->text() == texto) return b;
        return nullptr;
    }
    static fs::path arquivo_obs() { return config::get_company_obs_temp_path(); }
    // The marker keeps a missing file apart from an empty one, which would both read as ""
    // otherwise.
    static std::string conteudo_obs() { return fs::exists(arquivo_obs()) ? read_file(arquivo_obs()) : "<ausente>"; }
};

TEST_F(ObservacoesTest, TypingWritesUpperCaseAndSavingWritesAsTypedWithHistoryAndPush) {
    HttpFake fake([](const FakeRequest&) { return FakeReply{200, "{}"}; });
    abrir_com(fake);
    abrir_observacoes_descida(*w);
    ASSERT_NE(caixa(), nullptr);
    caixa()->setFocus();
    QTest::keyClicks(caixa(), "abc");
    EXPECT_EQ(conteudo_obs(), "ABC");
    EXPECT_EQ(w->dialog_last_seen, "ABC");

    // The save replaces the typed copy, so the file goes from "ABC" to "abc". File, field and form
    // box are checked straight after the click, so the save must finish them inside the click
    // handler; just the closing of the dialog may come later and is waited for.
    botao("SALVAR E FECHAR")->click();
    EXPECT_EQ(conteudo_obs(), "abc");
    EXPECT_EQ(w->observacoes_descida, "abc");
    ASSERT_TRUE(w->lbl_observacoes_view);
    EXPECT_EQ(w->lbl_observacoes_view->toPlainText().toStdString(), "abc");
    QTRY_VERIFY_WITH_TIMEOUT(dialogo() == nullptr, 15000);

    auto historico = database::get_csv_path("Observações");
    ASSERT_TRUE(historico);
    auto lido = database::safe_read_csv(*historico);
    ASSERT_TRUE(lido);
    // At least one row is required first, because the index of the last row is row_count() - 1 and
    // zero rows have no last one.
    ASSERT_GE(lido.table.row_count(), 1u);
    const auto ultima = lido.table.row_count() - 1;
    EXPECT_EQ(lido.table.get(ultima, "OBSERVAÇÕES").str(), "abc");
    EXPECT_EQ(lido.table.get(ultima, "TOTAL").str(), "0");
    EXPECT_EQ(lido.table.get(ultima, "ESPÉCIE").str(), "Observações");
    const std::string ts = lido.table.get(ultima, "TIMESTAMP_MODIFICACAO").str();
    // Ten characters of date, a separator, eight of time, a dot and six digits make 26; a stamp
    // without the fraction would have 19.
    EXPECT_EQ(ts.size(), 26u) << ts;  // seconds and microseconds

    // The push does not have to be finished when the click returns. Waiting for a request also
    // makes back() valid on the next line.
    QTRY_VERIFY_WITH_TIMEOUT(!fake.requests_to("/api/descida/order").empty(), 15000);
    const auto corpo = Json::parse(fake.requests_to("/api/descida/order").back().body);
    EXPECT_EQ(corpo["observacoes"], "abc");
    EXPECT_EQ(corpo["obs_color"], "#FF0000");
    EXPECT_EQ(corpo["species"], "Bovino");
    EXPECT_TRUE(corpo["order"].is_null());
    QTRY_VERIFY_WITH_TIMEOUT(!w->_obs_push_pending.load(), 15000);
}

TEST_F(ObservacoesTest, AFailedPushStaysPendingUntilASaveSucceeds) {
    // The handler captures the status by reference, so one assignment later turns the same fake
    // from failing to succeeding; it is atomic because requests may be answered on another thread.
    std::atomic<int> status{500};
    HttpFake fake([&](const FakeRequest&) { return FakeReply{status.load(), "{}"}; });
    abrir_com(fake);
    abrir_observacoes_descida(*w);
    caixa()->setPlainText("primeira");
    botao("SALVAR E FECHAR")->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->_obs_push_pending.load(), 15000);
    status = 200;
    // Nothing is typed this time: opening the dialog and saving again is enough to clear the flag.
    abrir_observacoes_descida(*w);
    botao("SALVAR E FECHAR")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w->_obs_push_pending.load(), 15000);
}

TEST_F(ObservacoesTest, AnotherWriterReachesTheDialogOnlyAfterTheTypingHold) {
    HttpFake fake([](const FakeRequest&) { return FakeReply{200, "{}"}; });
    abrir_com(fake);
    abrir_observacoes_descida(*w);
    caixa()->setFocus();
    QTest::keyClicks(caixa(), "minha");
    write_file(arquivo_obs(), "DE OUTRO LUGAR");
    // There is no event to wait for when nothing should happen. The pause has to be long enough
    // for the dialog's poll to meet the new file, or the check would pass without testing the
    // hold.
    QTest::qWait(1300);
    EXPECT_EQ(caixa()->toPlainText().toStdString(), "minha") << "a pessoa digitando vence";
    w->_obs_editing_until = 0.0;  // the 10 s have passed
    QTRY_VERIFY_WITH_TIMEOUT(caixa()->toPlainText() == "DE OUTRO LUGAR", 15000);
    fs::remove(arquivo_obs());
    QTest::qWait(1200);
    EXPECT_EQ(caixa()->toPlainText().toStdString(), "DE OUTRO LUGAR") << "arquivo apagado não muda nada";
}

TEST_F(ObservacoesTest, UnwritableCorralSheetMapShowsErroAndKeepsTheDialog) {
    HttpFake fake([](const FakeRequest&) { return FakeReply{200, "{}"}; });
    abrir_com(fake);
    fs::create_directories(env.app_dir() / "pasta_no_lugar");
    // Saving an observation also writes this map, so a bad path here breaks the save without
    // touching the observation file.
    w->_obs_fichas_curral_file = env.app_dir() / "pasta_no_lugar";  // a folder: the rename over it fails
    abrir_observacoes_descida(*w);
    caixa()->setPlainText("texto");
    // Must exist before the click, so that it can answer the error box and record its title and
    // text.
    gui_test::Respostas respostas(QMessageBox::Ok);
    botao("SALVAR E FECHAR")->click();
    QApplication::processEvents();
    ASSERT_FALSE(respostas.caixas.empty());
    EXPECT_EQ(respostas.caixas.back().titulo, "Erro");
    EXPECT_NE(respostas.caixas.back().texto.find("Erro ao salvar observação: "), std::string::npos);
    EXPECT_NE(dialogo(), nullptr);
}

TEST_F(ObservacoesTest, LocalPollCarriesTheFileIntoTheFormUnlessSomeoneTypes) {
    abrir();
    ASSERT_TRUE(w->lbl_observacoes_view);
    // Focus goes to the main window so that the observation box does not hold it while the poll is
    // tested.
    w->janela_principal->setFocus();
    // The poll trims and upper-cases what it reads: "  carga atrasada \n" becomes "CARGA
    // ATRASADA".
    write_file(arquivo_obs(), "  carga atrasada \n");
    QTRY_VERIFY_WITH_TIMEOUT(w->observacoes_descida == "CARGA ATRASADA", 15000);
    QTRY_VERIFY_WITH_TIMEOUT(w->lbl_observacoes_view->toPlainText() == "CARGA ATRASADA", 15000);
    // An empty file never clears it.
    write_file(arquivo_obs(), "");
    QTest::qWait(2500);
    EXPECT_EQ(w->observacoes_descida, "CARGA ATRASADA");
    // While the hold runs the box keeps what is on screen.
    w->_obs_editing_until = 1e18;
    write_file(arquivo_obs(), "OUTRA");
    // The hold protects the box alone. The window's own value still follows the file, so the two
    // differ on purpose until the hold ends.
    QTRY_VERIFY_WITH_TIMEOUT(w->observacoes_descida == "OUTRA", 15000);
    EXPECT_EQ(w->lbl_observacoes_view->toPlainText().toStdString(), "CARGA ATRASADA");
}

}  // namespace
