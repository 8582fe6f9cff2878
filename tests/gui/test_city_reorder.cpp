// The city reorder dialog of the slaughter order, its brand window, the model's
// reorder callback that opens it from a worker thread, and the city numbering
// window, driven offscreen as a clerk would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "gui/window_fixture.hpp"
#include "models/model_fixture.hpp"
#include "store/database.hpp"
#include "store/registers/city_order_config.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"
#include "ui/documents/city_reorder_dialog.hpp"
#include "ui/documents/rh_descida.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"
#include "ui/window/ui_ops_interface.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's

using namespace ui;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;
using Lista = std::vector<std::string>;

namespace {

// Only males are filled in and total equals them, so a city's quantity is the plain sum of the
// second arguments.
descida::ItemRegistro item(const std::string& ferro, long machos, const std::string& gta = "123",
                           const std::string& curral = "1") {
    descida::ItemRegistro i;
    i.curral = curral;
    i.ferro = ferro;
    i.machos = machos;
    i.total = machos;
    i.gta = gta;
    i.hora = "08:00";
    return i;
}

// A adds up to 3 + 2 + 5 = 10 and C to 4 + 1 = 5; B has a single row with an empty GTA. The
// preview tests rely on these figures.
descida::CidadesDados dados_abc() {
    return {{"A", {item("10", 3), item("11", 2), item("12", 5)}},
            {"B", {item("20", 1, "")}},
            {"C", {item("30", 4), item("31", 1)}}};
}

// A null value gives an empty list, so a missing key shows up as a failed comparison; an element
// that is not a string throws.
Lista textos(const Json& j) {
    Lista out;
    for (const auto& e : j) out.push_back(e.get<std::string>());
    return out;
}

// Matches the whole caption and returns the first hit, or null. Callers click the result
// unchecked, so a renamed button crashes the test instead of failing it.
QPushButton* botao(QWidget* janela, const QString& texto) {
    for (auto* b : janela->findChildren<QPushButton*>())
        if (b->text() == texto) return b;
    return nullptr;
}

// The dialog tests work on one city_order_config.json in the temporary program folder: they write
// it, drive a dialog over it and read it back through ler, which gives a null Json when the file
// yields none.
class CityReorderTest : public gui_test::JanelaFixture {
protected:
    fs::path arquivo() const { return env.app_dir() / "city_order_config.json"; }
    Json ler() const { return json_utils::read_file(arquivo()).value_or(Json()); }

    // The default order A, C, B is not alphabetical, so a dialog that sorted its cities would be
    // noticed. The dialog is allocated with new and the tests delete it themselves.
    CityReorderDialog* abrir_dialogo(Lista cidades = {"A", "C", "B"}, std::string especie = "BOVINO",
                                     std::string obs = "", std::string dia = "4") {
        return new CityReorderDialog(w->janela_principal, std::move(cidades), dados_abc(), std::move(especie),
                                     std::move(obs), std::nullopt, std::move(dia));
    }
    // Stops at the first position for which botao_cidade returns null, so it needs no separate
    // count.
    static Lista rotulos(CityReorderDialog* d) {
        Lista out;
        for (std::size_t i = 0; d->botao_cidade(i); ++i) out.push_back(d->botao_cidade(i)->text().toStdString());
        return out;
    }
    static bool tem_texto(CityReorderDialog* d, const std::string& t) {
        return std::any_of(d->preview_items.begin(), d->preview_items.end(),
                           [&](const PreviewItem& i) { return i.kind == PreviewItem::Kind::Text && i.texto == t; });
    }
    // The pointer leads into preview_items and must be fetched again after a redraw, which may
    // replace the items.
    static const PreviewItem* texto(CityReorderDialog* d, const std::string& t) {
        for (const auto& i : d->preview_items)
            if (i.kind == PreviewItem::Kind::Text && i.texto == t) return &i;
        return nullptr;
    }

    void SetUp() override {
        gui_test::JanelaFixture::SetUp();
        abrir();
    }
};

}  // namespace

// ---- the dialog ----

TEST_F(CityReorderTest, OpensInTheWeekdaysSavedOrderAndConfirmingSavesOnlyItsKeys) {
    write_file(arquivo(), R"({"4": ["B", "X", "A"], "obs_4": "CHUVA", "0": ["C"],
                             "city_numbers": {"Serrinha - BA": 0}, "ferro_orders": {"SUINO": {"A": ["1"]}}})");
    auto* d = abrir_dialogo();
    EXPECT_EQ(d->windowTitle(), "Reordenar Cidades - Visualização de Impressão");
    // The saved order comes first, without X, which is not among today's cities; C is not in the
    // saved order and goes to the end.
    EXPECT_EQ(d->cities, (Lista{"B", "A", "C"}));
    EXPECT_EQ(rotulos(d), (Lista{"1º - B", "2º - A", "3º - C"}));
    // Weekday keys count from Monday as 0, so "4" is Friday.
    const auto rotulos_da_janela = d->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(rotulos_da_janela.begin(), rotulos_da_janela.end(),
                            [](QLabel* l) { return l->text() == "Sexta-feira"; }));
    EXPECT_EQ(QApplication::activeModalWidget(), d);

    botao(d, "CONFIRMAR E GERAR PDF")->click();
    ASSERT_TRUE(d->result);
    EXPECT_EQ(textos((*d->result)["cities"]), (Lista{"B", "A", "C"}));
    const Json doc = ler();
    EXPECT_EQ(textos(doc["4"]), (Lista{"B", "A", "C"}));  // X, absent today, is dropped
    // The note, the other weekday, the city numbers and the pigs' brand orders have to survive,
    // because the file is shared with other windows and days.
    EXPECT_EQ(doc["obs_4"], "CHUVA");
    EXPECT_EQ(textos(doc["0"]), Lista{"C"});
    EXPECT_EQ(doc["city_numbers"]["Serrinha - BA"], 0);
    EXPECT_EQ(doc["ferro_orders"]["SUINO"]["A"], Json::array({"1"}));
    // No brand window was used, yet confirming leaves an empty object for the dialog's own
    // species.
    EXPECT_EQ(doc["ferro_orders"]["BOVINO"], Json::object());
    delete d;
}

TEST_F(CityReorderTest, NoOtherWeekdaysOrderAndTheDayNames) {
    write_file(arquivo(), R"({"0": ["C", "B", "A"]})");
    auto* d = abrir_dialogo({"A", "C", "B"}, "BOVINO", "", "4");
    // Only Monday has an order in the file, so Friday's dialog keeps the one it was given.
    EXPECT_EQ(d->cities, (Lista{"A", "C", "B"}));
    delete d;
    const char* nomes[] = {"Segunda-feira", "Terça-feira", "Quarta-feira", "Quinta-feira",
                           "Sexta-feira",   "Sábado",      "Domingo"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(CityReorderDialog::get_day_name(std::to_string(i)), nomes[i]);
    // Two unusable keys must give the same fallback name; which name that is stays open here.
    EXPECT_EQ(CityReorderDialog::get_day_name("x"), CityReorderDialog::get_day_name(""));
}

TEST_F(CityReorderTest, MovesRedrawOnceAfterABurstAndDragsReorder) {
    auto* d = abrir_dialogo({"A", "B", "C"});
    botao(d, "Subir ▲")->click();  // nothing selected: nothing moves
    EXPECT_EQ(d->cities, (Lista{"A", "B", "C"}));
    // C is selected at index 2; two of the three key presses carry it to index 0, and the
    // selection travels with it.
    d->botao_cidade(2)->click();
    QTest::keyClick(d, Qt::Key_Up);
    QTest::keyClick(d, Qt::Key_Up);
    QTest::keyClick(d, Qt::Key_Up);  // already first
    EXPECT_EQ(d->cities, (Lista{"C", "A", "B"}));
    EXPECT_EQ(d->selected_index, 0u);
    // The list changes at once but the drawing is delayed, so for a moment the preview still shows
    // A in first place.
    EXPECT_TRUE(d->preview_pending());
    EXPECT_TRUE(tem_texto(d, "1º - A")) << "the preview waits for the burst to end";
    QTRY_VERIFY_WITH_TIMEOUT(!d->preview_pending(), 15000);
    EXPECT_TRUE(tem_texto(d, "1º - C"));

    // Dragging the third box onto the first: it becomes first and selected.
    d->update_preview();
    // Looks a box up by its city index, as the order of preview_map is not relied on. Index 99
    // with empty coordinates marks a box that was not found.
    auto regiao = [&](std::size_t i) {
        for (const auto& r : d->preview_map)
            if (r.index == i) return r;
        return CityReorderDialog::Regiao{0, 0, 0, 0, 99};
    };
    // Both regions are copies, so they stay usable after the drag redraws the preview. The 5 added
    // to each corner puts the point inside the box.
    const auto origem = regiao(2), alvo = regiao(0);
    d->on_canvas_press(origem.x1 + 5, origem.y1 + 5);
    d->on_canvas_release(alvo.x1 + 5, alvo.y1 + 5);
    // From C, A, B the third city, B, is inserted before C; the two others move down one place
    // instead of B and C being swapped.
    EXPECT_EQ(d->cities, (Lista{"B", "C", "A"}));
    EXPECT_EQ(d->selected_index, 0u);
    // Releasing over empty canvas or the same box changes nothing.
    d->on_canvas_press(alvo.x1 + 5, alvo.y1 + 5);
    d->on_canvas_release(alvo.x1 + 5, alvo.y1 + 5);
    d->on_canvas_press(alvo.x1 + 5, alvo.y1 + 5);
    d->on_canvas_release(1, 1);
    EXPECT_EQ(d->cities, (Lista{"B", "C", "A"}));
    delete d;
}

TEST_F(CityReorderTest, PreviewTextsAndZoomLimits) {
    auto* d = abrir_dialogo({"A", "B", "C"}, "BOVINO", "portão fechado");
    EXPECT_TRUE(tem_texto(d, "RELATÓRIO DE DESCIDA - BOVINO"));
    EXPECT_TRUE(tem_texto(d, "ORDEM DAS CIDADES"));
    EXPECT_TRUE(tem_texto(d, "CARROS FECHADOS"));
    EXPECT_TRUE(tem_texto(d, "Nenhum carro fechado."));
    EXPECT_TRUE(tem_texto(d, "OBSERVAÇÕES"));
    // The males of A: 3 + 2 + 5.
    EXPECT_TRUE(tem_texto(d, "QTD: 10"));
    // B's only row has no GTA: "# " and red.
    const PreviewItem* sem_gta = texto(d, "# 1");
    ASSERT_TRUE(sem_gta);
    EXPECT_EQ(sem_gta->cor, 0xFF0000u);

    // More clicks than needed to reach the lower limit; the exact comparison then shows that the
    // scale stops there.
    for (int i = 0; i < 20; ++i) botao(d, "-")->click();
    EXPECT_DOUBLE_EQ(d->zoom_scale, 0.2);
    // Forty steps of 0.1 from 0.2 would lead to 4.2, so the value has to be held at 3.0.
    for (int i = 0; i < 40; ++i) d->change_zoom(0.1);
    EXPECT_DOUBLE_EQ(d->zoom_scale, 3.0);
    delete d;

    // Pigs: no observation box; their brand orders go under "SUINO".
    auto* s = abrir_dialogo({"A"}, "Suíno", "portão fechado");
    EXPECT_FALSE(tem_texto(s, "OBSERVAÇÕES"));
    // The key for the file has no accent although the title keeps it, so differently spelled
    // species share one entry.
    EXPECT_EQ(s->_get_especie_key(), "SUINO");
    EXPECT_TRUE(tem_texto(s, "RELATÓRIO DE DESCIDA - SUÍNO"));
    s->confirm();
    EXPECT_TRUE(ler()["ferro_orders"].contains("SUINO"));
    delete s;
}

// ---- the brand window ----

TEST_F(CityReorderTest, BrandWindowMovesSavesAndMarksTheMovedBrands) {
    auto* d = abrir_dialogo({"A", "C"});
    // The static_cast checks nothing and relies on the method returning this window type; at()
    // throws if the city has no cached block.
    auto* f = static_cast<FerroReorderWindow*>(d->abrir_reordenacao_ferros("A", d->cached_blocks.at("A")));
    EXPECT_EQ(f->windowTitle(), "Reordenar Ferros - A");
    EXPECT_TRUE(f->findChild<QLabel*>()->text() == "Cidade: A");
    EXPECT_EQ(f->botao(0)->text(), "Posição 1: Ferro 10");

    // Up with nothing selected selects the first brand and moves nothing.
    QTest::keyClick(f, Qt::Key_Up);
    EXPECT_EQ(f->selecionado, 0u);
    EXPECT_EQ(f->ferros, (Lista{"10", "11", "12"}));
    // Shift+Down only moves the selection.
    QTest::keyClick(f, Qt::Key_Down, Qt::ShiftModifier);
    // Ctrl+Down also moves just the selection, from 1 to 2, which is the last brand; the next key
    // therefore has nowhere to go.
    QTest::keyClick(f, Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(f, Qt::Key_Down, Qt::ShiftModifier);  // kept within the list
    EXPECT_EQ(f->selecionado, 2u);
    EXPECT_EQ(f->ferros, (Lista{"10", "11", "12"}));

    botao(f, "Subir ▲")->click();
    QTest::keyClick(f, Qt::Key_Up);
    // Brand 12 went from index 2 to 1 by the button and to 0 by the plain key, so both ways share
    // the same effect.
    EXPECT_EQ(f->ferros, (Lista{"12", "10", "11"}));
    EXPECT_EQ(f->botao(0)->text(), "Posição 1: Ferro 12");
    // Confirming destroys the window. The QPointer makes that visible, and f must not be used
    // after it.
    QPointer<QWidget> guarda(f);
    botao(f, "CONFIRMAR ORDEM")->click();
    QTRY_VERIFY(guarda.isNull());

    Json doc = ler();
    EXPECT_EQ(doc["ferro_orders"]["BOVINO"]["A"], Json::array({"12", "10", "11"}));
    // 10 and 11 also changed position, but only the brand that the user moved is recorded.
    EXPECT_EQ(doc["ferro_moved"]["BOVINO"]["A"], Json::array({"12"}));
    // The preview shows brand 12 bold and green, the others black.
    const PreviewItem* doze = texto(d, "12");
    ASSERT_TRUE(doze);
    EXPECT_EQ(doze->cor, 0x008000u);
    EXPECT_TRUE(d->fonte(doze->fonte).bold());
    EXPECT_EQ(texto(d, "10")->cor, 0x000000u);

    // Again, moving 30 of C only: C's moved list is 30 alone; A's stays.
    auto* g = static_cast<FerroReorderWindow*>(d->abrir_reordenacao_ferros("C", d->cached_blocks.at("C")));
    // Calls the window's methods directly: index 0 is brand 30, and mover(1) takes it one place
    // down, mover(-1) one place up.
    g->selecionar(0);
    g->mover(1);
    g->confirmar();
    doc = ler();
    EXPECT_EQ(doc["ferro_moved"]["BOVINO"]["C"], Json::array({"30"}));
    EXPECT_EQ(doc["ferro_moved"]["BOVINO"]["A"], Json::array({"12"}));

    // Moving 11 of A in a new window replaces A's moved list.
    auto* h = static_cast<FerroReorderWindow*>(d->abrir_reordenacao_ferros("A", d->cached_blocks.at("A")));
    // The new window starts from the order confirmed earlier, because confirming also updated the
    // dialog's cached block.
    EXPECT_EQ(h->ferros, (Lista{"12", "10", "11"}));
    h->selecionar(2);
    h->mover(-1);
    h->confirmar();
    // The list describes the moves of the last confirmed window alone, so 12 loses its mark
    // although it still stands first.
    EXPECT_EQ(ler()["ferro_moved"]["BOVINO"]["A"], Json::array({"11"}));

    // A window closed without confirming changes nothing.
    auto* k = static_cast<FerroReorderWindow*>(d->abrir_reordenacao_ferros("A", d->cached_blocks.at("A")));
    k->selecionar(0);
    k->mover(1);
    k->close();
    EXPECT_EQ(ler()["ferro_moved"]["BOVINO"]["A"], Json::array({"11"}));
    delete d;
}

// A dialog opened over brand orders saved earlier draws them at once, and a
// brand window confirmed without a change (like the dialog itself) leaves the
// file byte for byte as it was.
TEST_F(CityReorderTest, SavedBrandOrdersAreDrawnAtOpenAndAnUnchangedConfirmKeepsTheFile) {
    // The text is read back after the update, since the bytes it writes need not match the literal
    // above.
    ASSERT_TRUE(city_order_config::atualizar(arquivo(), [](Json& doc) {
        doc = Json::parse(R"({"4": ["A", "C"], "ferro_orders": {"BOVINO": {"A": ["12", "10", "11"]}},
                              "ferro_moved": {"BOVINO": {"A": ["12"]}}})");
        return true;
    }));
    const std::string antes = read_file(arquivo());
    // Brand 12 stands in two corrals: two rows of the box.
    descida::CidadesDados dados = {
        {"A", {item("10", 3), item("11", 2), item("12", 5, "123", "1"), item("12", 1, "123", "2")}},
        {"C", {item("30", 4)}}};
    auto* d = new CityReorderDialog(w->janela_principal, {"A", "C"}, dados, "BOVINO", "", std::nullopt, "4");

    Lista ferros;
    std::vector<bool> movidos;
    // The saved order lists brands while the block holds rows, so both rows of 12 must come first,
    // in one group, and both must carry the moved mark.
    for (const auto& r : d->cached_blocks.at("A").records) {
        ferros.push_back(r.ferro);
        movidos.push_back(r.is_custom_ordered);
    }
    EXPECT_EQ(ferros, (Lista{"12", "12", "10", "11"}));
    EXPECT_EQ(movidos, (std::vector<bool>{true, true, false, false}));
    const PreviewItem* doze = texto(d, "12");
    ASSERT_TRUE(doze);
    EXPECT_EQ(doze->cor, 0x008000u);  // drawn as moved
    EXPECT_TRUE(d->fonte(doze->fonte).bold());

    auto* f = static_cast<FerroReorderWindow*>(d->abrir_reordenacao_ferros("A", d->cached_blocks.at("A")));
    EXPECT_EQ(f->botao(0)->text().toStdString(), "Posição 1: Ferro 12");
    f->selecionar(1);  // looking is no change
    QPointer<QWidget> guarda(f);
    botao(f, "CONFIRMAR ORDEM")->click();
    QTRY_VERIFY(guarda.isNull());
    // Byte equality is stricter than equal JSON: it would also catch a rewrite that changed just
    // the layout.
    EXPECT_EQ(read_file(arquivo()), antes);
    EXPECT_TRUE(texto(d, "12") && texto(d, "12")->cor == 0x008000u);

    botao(d, "CONFIRMAR E GERAR PDF")->click();
    ASSERT_TRUE(d->result);
    // The result has the cities directly under "ferro_moved", without the species level that the
    // file has, and it includes marks saved before this dialog was opened.
    EXPECT_EQ((*d->result)["ferro_moved"]["A"], Json::array({"12"}));
    EXPECT_EQ(read_file(arquivo()), antes);
    delete d;
}

// ---- the model's callback ----

namespace {

// Carries the cities in the same unsorted order as abrir_dialogo, with the rows turned into the
// JSON form that the callback takes.
model_store::ReorderRequest pedido_abc() {
    model_store::ReorderRequest p;
    p.cities = {"A", "C", "B"};
    p.totals = descida::cidades_dados_json(dados_abc());
    p.weekday_key = "4";
    return p;
}

// Calls the callback on a thread of its own, as the model's script does.
struct Chamada {
    // Once fim is true there are three outcomes: a value here, a text in falha, or neither, which
    // means that the dialog was closed without an answer.
    std::optional<Json> resposta;
    std::optional<std::string> falha;
    // Set last by the worker. Being atomic, it also makes the two results above visible to the
    // thread that reads it, so they may be read only after fim or after joining.
    std::atomic<bool> fim{false};
    std::thread t;
    Chamada(model_store::ReorderCallback cb, model_store::ReorderRequest p) {
        // Started in the constructor's body, when the members it writes to exist. The callback and
        // the request are moved into the thread, but this is captured, so the object must stay
        // where it is.
        t = std::thread([this, cb = std::move(cb), p = std::move(p)] {
            try {
                resposta = cb(p);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole program, so its
                // text is kept for the test.
                falha = e.what();
            }
            fim = true;
        });
    }
    ~Chamada() {
        // A joinable std::thread may not be destroyed. The call must be over by now, because
        // joining on the UI thread stops the event loop that an open dialog needs.
        if (t.joinable()) t.join();
    }
};

// Gives null while no modal window is active or when the active one is of another type, so it can
// be polled.
CityReorderDialog* dialogo_aberto() { return qobject_cast<CityReorderDialog*>(QApplication::activeModalWidget()); }

}  // namespace

TEST_F(CityReorderTest, CallbackOnAWorkerAnswersTheConfirmedOrderOrNullOnClose) {
    auto cb = criar_reorder_callback_modelo(*w, "BOVINO");
    {
        Chamada c(cb, pedido_abc());
        // The waiting macro keeps the event loop running, which lets the UI thread open the dialog
        // that the worker asked for.
        QTRY_VERIFY(dialogo_aberto());
        CityReorderDialog* d = dialogo_aberto();
        EXPECT_EQ(d->cities, (Lista{"A", "C", "B"}));
        EXPECT_FALSE(c.fim);
        // B goes from index 2 to 1, so A, C, B becomes A, B, C.
        d->botao_cidade(2)->click();
        d->move_up();
        botao(d, "CONFIRMAR E GERAR PDF")->click();
        QTRY_VERIFY(c.fim.load());
        ASSERT_TRUE(c.resposta) << c.falha.value_or("");
        EXPECT_EQ(textos((*c.resposta)["cities"]), (Lista{"A", "B", "C"}));
        EXPECT_TRUE((*c.resposta).contains("ferro_orders"));
        EXPECT_TRUE((*c.resposta).contains("ferro_moved"));
    }
    {
        // The request again says A, C, B, but the order saved by the first call takes precedence
        // over it.
        Chamada c(cb, pedido_abc());
        QTRY_VERIFY(dialogo_aberto());
        CityReorderDialog* d = dialogo_aberto();
        EXPECT_EQ(d->cities, (Lista{"A", "B", "C"})) << "the order confirmed before";
        d->botao_cidade(2)->click();
        d->move_up();
        d->close();  // the window manager's close
        QTRY_VERIFY(c.fim.load());
        EXPECT_FALSE(c.resposta);
        EXPECT_FALSE(c.falha);
        // C was moved up from A, B, C before closing, and the file has that order: the worker gets
        // no answer, yet the move is saved.
        EXPECT_EQ(textos(ler()["4"]), (Lista{"A", "C", "B"}));
    }
}

TEST_F(CityReorderTest, CallbackFailuresReachTheWorkerAndTheProgressWindowKeepsItsGrab) {
    auto* progresso = new QDialog(w->janela_principal);
    progresso->setWindowModality(Qt::ApplicationModal);
    progresso->show();
    progresso->grabKeyboard();
    // The callback finds the progress window through this field and takes the keyboard grab from
    // it while the dialog is open.
    w->_modelo_progress_window = progresso;

    auto cb = criar_reorder_callback_modelo(*w, "BOVINO");
    auto p = pedido_abc();
    // A text where a list of rows belongs makes the dialog's data invalid, so the failure comes
    // back without a click from the test.
    p.totals = Json{{"A", "não é uma lista"}};
    {
        Chamada c(cb, p);
        QTRY_VERIFY(c.fim.load());
        ASSERT_TRUE(c.falha);
        EXPECT_EQ(*c.falha, "Lista de registros inválida para a cidade A.");
    }
    EXPECT_EQ(QWidget::keyboardGrabber(), progresso);
    EXPECT_TRUE(progresso->isModal());

    // A confirmed run also gives the grab back.
    {
        Chamada c(cb, pedido_abc());
        QTRY_VERIFY(dialogo_aberto());
        // While the progress window held the grab, keys would not reach the dialog, so it has to
        // be released during the dialog.
        EXPECT_NE(QWidget::keyboardGrabber(), progresso);
        dialogo_aberto()->confirm();
        QTRY_VERIFY(c.fim.load());
    }
    EXPECT_EQ(QWidget::keyboardGrabber(), progresso);
    progresso->releaseKeyboard();
    delete progresso;

    // On the UI thread it fails at once.
    try {
        // Waiting here would block the very event loop that has to show the dialog, so the
        // callback throws instead.
        cb(pedido_abc());
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "A reordenação de cidades não pode ser aberta na thread da interface.");
    }
}

TEST_F(CityReorderTest, ClosingTheMainWindowAnswersAWaitingCallbackWithNull) {
    auto cb = criar_reorder_callback_modelo(*w, "BOVINO");
    Chamada c(cb, pedido_abc());
    using relogio = std::chrono::steady_clock;
    relogio::time_point fechou{};
    QPointer<QMainWindow> raiz = w->janela_principal;
    // Declared apart from its assignment because the lambda refers to itself by reference; it must
    // outlive the timers, which it does as a local of the test.
    std::function<void()> vigiar;
    vigiar = [&] {
        if (!dialogo_aberto()) {
            // Looks again after 20 ms. With the main window as context, a pending timer is dropped
            // if that window is destroyed.
            QTimer::singleShot(20, raiz, vigiar);
            return;
        }
        fechou = relogio::now();
        raiz->close();
    };
    // Queued before run, so the first check happens once its event loop is turning; closing the
    // main window is what makes run return.
    QTimer::singleShot(0, raiz, vigiar);
    EXPECT_EQ(run(*w), 0);
    // The event loop has ended, so the results are read after a join instead of after polling fim.
    c.t.join();
    EXPECT_FALSE(c.resposta);
    EXPECT_FALSE(c.falha);
    // The worker has to be woken by the closing itself; one that sat out a long timeout would miss
    // this limit.
    EXPECT_LT(relogio::now() - fechou, std::chrono::seconds(1));
    // A later call fails at once instead of waiting.
    Chamada depois(cb, pedido_abc());
    depois.t.join();
    // Here an exception is expected, unlike the call that was already waiting, which ended without
    // answer or failure.
    EXPECT_TRUE(depois.falha);
}

// ---- the city numbering window ----

namespace {

// Finds the program's own spelling of a city from its uppercase form, since the numbers are stored
// under that spelling. An empty result means that the city is unknown, and callers must check for
// it.
std::string cidade_canonica(ui::MainWindow& w, const std::string& maiuscula) {
    for (const auto& c : _get_municipios_numerados_canon(w).cidades)
        if (text::upper(c) == maiuscula) return c;
    return "";
}

}  // namespace

TEST_F(CityReorderTest, NumbersWindowRenumbersOnSaveAndTheFormFollows) {
    const std::string araci = cidade_canonica(*w, "ARACI - BA"), serrinha = cidade_canonica(*w, "SERRINHA - BA");
    ASSERT_FALSE(araci.empty());
    ASSERT_FALSE(serrinha.empty());
    // Serrinha holds the 0 that is typed for Araci further down; the weekday list is there to show
    // that saving numbers leaves it alone.
    write_file(arquivo(), Json{{"4", {"A"}}, {"city_numbers", {{serrinha, 0}, {"Ipirá - BA", 7}}}}.dump());

    QDialog* j = abrir_janela_numeros_cidades(*w);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->windowTitle(), "Números de Cidades");
    // Searches afresh at each call, because filtering and loading more change the rows.
    auto entradas = [&] { return j->findChildren<QLineEdit*>("numero_cidade"); };
    // Rows arrive in batches of 10, some time after the window opens, hence the wait.
    QTRY_VERIFY(entradas().size() == 10);
    auto* info = j->findChild<QLabel*>("info_cidades");
    EXPECT_TRUE(info->text().endsWith("cidades (use o filtro ou 'Carregar mais')")) << info->text().toStdString();
    EXPECT_TRUE(info->text().startsWith("10 de ")) << info->text().toStdString();
    botao(j, "CARREGAR MAIS")->click();
    QTRY_VERIFY(entradas().size() == 20);

    auto* filtro = j->findChild<QLineEdit*>("filtro_cidade");
    filtro->setFocus();
    QTest::keyClicks(filtro, "araci");
    // A row is recognised by its "cidade" property, as the edit itself holds just the number. Null
    // means that the city is not among the rows loaded so far.
    auto da_cidade = [&]() -> QLineEdit* {
        for (auto* e : entradas())
            if (e->property("cidade").toString().toStdString() == araci) return e;
        return nullptr;
    };
    // Rows of the unfiltered list can linger for a moment after typing, so the test waits until
    // there are rows and all of them match.
    auto filtradas = [&] {
        const auto es = entradas();
        return !es.empty() && std::all_of(es.begin(), es.end(), [](QLineEdit* e) {
            return text::upper(e->property("cidade").toString().toStdString()).find("ARACI") != std::string::npos;
        });
    };
    QTRY_VERIFY(filtradas());
    // Araci may lie beyond the first batch of matches; the loop goes on while the label still
    // reads "n de m".
    while (!da_cidade() && info->text().contains(" de ")) {
        const auto antes = entradas().size();
        botao(j, "CARREGAR MAIS")->click();
        // Waiting for growth keeps the next pass from clicking again before the new rows exist.
        QTRY_VERIFY(entradas().size() > antes);
    }
    ASSERT_TRUE(da_cidade());
    QLineEdit* e = da_cidade();
    e->setText("0");
    botao(j, "SALVAR")->click();

    // Every row shown is saved with its number; Serrinha, which held 0, moves
    // one above the highest of the saved and typed numbers.
    const Json numeros = ler()["city_numbers"];
    EXPECT_EQ(numeros[araci], 0);
    EXPECT_EQ(numeros["Ipirá - BA"], 7);
    long long maior = 0;
    std::set<long long> vistos;
    // Checks that the numbers are unique and finds the highest one apart from Serrinha's, which is
    // the basis for its new number.
    for (const auto& [c, n] : numeros.items()) {
        EXPECT_TRUE(vistos.insert(n.get<long long>()).second) << "number held twice: " << numeros.dump();
        if (c != serrinha) maior = std::max(maior, n.get<long long>());
    }
    EXPECT_EQ(numeros[serrinha], maior + 1) << numeros.dump();
    EXPECT_EQ(textos(ler()["4"]), Lista{"A"});

    // The entry form's "Nº:" follows at once.
    w->entry_numero_cidade->setFocus();
    w->entry_numero_cidade->clear();
    QTest::keyClicks(w->entry_numero_cidade, "0");
    // Compared in uppercase, so the form may show the city in another letter case.
    EXPECT_EQ(w->campos_entrada_lote.get_as<QLineEdit>("municipio")->text().toUpper().toStdString(),
              text::upper(araci));
}

TEST_F(CityReorderTest, NumbersWindowStaysOpenWhenTheFileCannotBeWritten) {
    write_file(arquivo(), R"({"city_numbers": {}})");
    QPointer<QDialog> j = abrir_janela_numeros_cidades(*w);
    ASSERT_TRUE(j);
    auto entradas = [&] { return j->findChildren<QLineEdit*>("numero_cidade"); };
    QTRY_VERIFY(entradas().size() == 10);
    entradas().front()->setText("555");
    // Holds the file locked until the end of the test; where the lock does not take effect the
    // test is skipped, as saving would then succeed.
    test_support::ArquivoSomenteLeitura travado(arquivo());
    if (!travado.travado()) GTEST_SKIP() << "this machine cannot lock the file";
    // The folder is closed to writing as well, so the save cannot succeed by putting a new file in
    // place of the locked one.
    fs::permissions(env.app_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    gui_test::Aviso aviso;
    gui_test::responder_aviso(&aviso);
    botao(j, "SALVAR")->click();
    // Restored right after the click and before the checks, so a failed one cannot leave a folder
    // that resists cleaning up.
    fs::permissions(env.app_dir(), fs::perms::owner_all);
    EXPECT_EQ(aviso.titulo, "Erro");
    EXPECT_TRUE(aviso.texto.starts_with("Erro ao salvar números de cidades: ")) << aviso.texto;
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->isVisible());
    // The typed number must still be there, so the user can try again without entering it a second
    // time.
    EXPECT_EQ(entradas().front()->text(), "555");
    j->close();
}

TEST(CityNumbersRenumbering, TypedNumbersMoveTheirHoldersAboveTheHighest) {
    const Json base = numeros_base(Json{{" Serrinha - BA ", "0"}, {"Araci - BA", 3.9}, {"X", "nada"}, {"", 2}});
    // Names are trimmed, the text "0" becomes 0 and 3.9 is cut to 3; a text that is no number and
    // an empty name are dropped.
    EXPECT_EQ(base, (Json{{"Serrinha - BA", 0}, {"Araci - BA", 3}}));
    // A row holds the city, its number before editing (nullopt if it had none) and the typed one.
    // In the first case Araci goes from 3 to 0, so the highest number apart from Serrinha's is 0
    // and Serrinha gets 1. In the second the later row keeps 9 and the earlier one ends at 11.
    struct Case {
        const char* name;
        std::vector<LinhaNumero> linhas;
        Json esperado;
    } casos[] = {
        {"a typed number moves its holder", {{"Araci - BA", 3, 0}}, Json{{"Serrinha - BA", 1}, {"Araci - BA", 0}}},
        {"the same new number twice stays on the later row",
         {{"Ipirá - BA", std::nullopt, 9}, {"Inhambupe - BA", std::nullopt, 9}},
         Json{{"Serrinha - BA", 0}, {"Araci - BA", 3}, {"Ipirá - BA", 11}, {"Inhambupe - BA", 9}}},
        {"an unchanged number moves nobody", {{"Araci - BA", 3, 3}}, Json{{"Serrinha - BA", 0}, {"Araci - BA", 3}}},
    };
    for (const auto& c : casos) EXPECT_EQ(renumerar_cidades(base, c.linhas), c.esperado) << c.name;
}

// ---- the model shortcut run ----

namespace {

// Passes the callback nothing but two city names, then writes the answer as JSON into the output
// folder, where the test can read what the script received.
const char* SCRIPT_DESCIDA = R"PY(
import json, os

def executar(dados_csv, empresa, caminho_saida):
    resposta = empresa["reorder_callback"](["A", "B"])
    destino = os.path.join(caminho_saida, "descida.json")
    with open(destino, "w", encoding="utf-8") as f:
        json.dump(resposta, f)
    return destino
)PY";

class DescidaShortcutTest : public gui_test::JanelaFixture {
protected:
    // Built together with the fixture object, so the model folder exists before SetUp runs.
    model_tests::ModelFolder f;
};

}  // namespace

TEST_F(DescidaShortcutTest, TheDescidaModelAsksForTheOrderInTheDialog) {
    f.add_downloaded("Descida",
                     {{"modelo.json", R"({"nome": "Descida", "tipo": "script"})"}, {"modelo.py", SCRIPT_DESCIDA}});
    Json r = {{"HORA", "08:00"},     {"CURRAL", "1"}, {"FERRO", "12"},
              {"ESPÉCIE", "Bovino"}, {"MACHOS", "3"}, {"DATA", "10/05/2025"}};
    ASSERT_TRUE(database::salvar_registro(r).ok);
    // The window is created here, not in SetUp, so that the model and the record are in place
    // before it starts.
    criar();
    _gerar_modelo_individual(*w, "Descida");
    QTRY_VERIFY_WITH_TIMEOUT(dialogo_aberto(), 20000);
    CityReorderDialog* d = dialogo_aberto();
    EXPECT_EQ(d->cities, (Lista{"A", "B"}));
    const std::string da_ficha = text::trim(w->especie_selecionada_var.get());
    EXPECT_EQ(d->especie, da_ficha.empty() ? "BOVINO" : da_ficha) << "the form's species, else BOVINO";
    // B moves from index 1 to 0, which gives the B, A expected in the script's file.
    d->botao_cidade(1)->click();
    d->move_up();
    d->confirm();
    // The folder name is the record's DATA, 10/05/2025, written year first.
    const fs::path saida = f.env.desktop_data() / "2025-05-10" / "descida.json";
    // The script's open() creates the file before its text is flushed, so existence alone is not
    // enough.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(saida) && !read_file(saida).empty(), 20000);
    const auto visto = json_utils::parse(read_file(saida));
    ASSERT_TRUE(visto);
    EXPECT_EQ(textos((*visto)["cities"]), (Lista{"B", "A"}));
}
