// The entry form on real widgets: its fields, upper-casing, Tab order, the
// municipality-number box, keep boxes, the observation file, the name lists,
// the field visibility settings and the brand look-up.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/config/config.hpp"
#include "core/utils.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/ferros_management.hpp"
#include "ui/window/ui_data_operations.hpp"
#include "ui/window/ui_ops_splash.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

class EntryFormTest : public gui_test::JanelaFixture {
protected:
    QWidget* rotulo(const char* chave) { return w->labels_lote.get(chave); }

    // Types into the focused widget, key by key (accented letters as their text).
    static void digitar(QWidget* alvo, const QString& texto) {
        alvo->setFocus();
        for (const QChar c : texto) {
            if (c.unicode() < 0x80)
                QTest::keyClick(alvo, c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, alvo, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c),
                                    Qt::NoModifier);
        }
    }
    static void apagar_tudo(QLineEdit* e) {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
    }

    QColor cor_numero() {
        w->lbl_numero_cidade->ensurePolished();
        return w->lbl_numero_cidade->palette().color(QPalette::WindowText);
    }
    QWidget* foco() { return QApplication::focusWidget(); }
};

}  // namespace

// ---- the fields ----

TEST_F(EntryFormTest, FieldsInTheirOrderWithTheirStartValues) {
    abrir();
    std::vector<std::string> campos, rotulos;
    for (const auto& [k, widget] : w->campos_entrada_lote) campos.push_back(k);
    for (const auto& [k, widget] : w->labels_lote) rotulos.push_back(k);
    EXPECT_EQ(campos, (std::vector<std::string>{"gta", "fazenda", "especie", "prop_origem", "municipio",
                                                "prop_destino", "marca", "resp_recebimento", "ferro", "hora",
                                                "machos", "curral_machos", "femeas", "curral_femeas", "curral",
                                                "observacoes"}));
    EXPECT_EQ(rotulos, (std::vector<std::string>{"gta", "fazenda", "especie", "prop_origem", "municipio",
                                                 "prop_destino", "resp_recebimento", "ferro", "hora", "machos",
                                                 "curral_machos", "femeas", "curral_femeas", "curral"}));

    EXPECT_EQ(w->entrada_data_principal->text(), QDateTime::currentDateTime().toString("dd/MM/yyyy"));
    EXPECT_TRUE(QTime::fromString(campo("hora")->text(), "HH:mm").isValid());
    auto* especie = w->campos_entrada_lote.get_as<QComboBox>("especie");
    ASSERT_TRUE(especie);
    QStringList itens;
    for (int i = 0; i < especie->count(); ++i) itens << especie->itemText(i);
    EXPECT_EQ(itens, (QStringList{"Bovino", "Suíno", "Gerenciar Espécies..."}));
    EXPECT_EQ(w->especie_selecionada_var.get(), "Bovino");
    EXPECT_EQ(especie->currentText(), "Bovino");
    for (const char* k : {"gta", "fazenda", "municipio", "ferro", "curral"}) EXPECT_TRUE(campo(k)->text().isEmpty()) << k;
    // The mark exists but waits for a pig species; the number box sits by the municipality.
    EXPECT_FALSE(w->entry_marca->isVisible());
    EXPECT_FALSE(w->lbl_marca->isVisible());
    ASSERT_TRUE(w->entry_numero_cidade);
    EXPECT_TRUE(w->entry_numero_cidade->isVisible());
    EXPECT_EQ(w->lbl_numero_cidade->text(), "Nº:");
    EXPECT_TRUE(w->frame_municipio_container->isAncestorOf(w->frame_num_municipio));
}

// The pig mark's colour tints the entry, as the grid tints the row: the pastel
// colours as text on the near-white entry could not be read.
TEST_F(EntryFormTest, TheMarkTintsItsEntryAndItsTextStaysDark) {
    abrir();
    on_especie_change(*w, "Suíno");
    QLineEdit* marca = w->entry_marca;
    ASSERT_TRUE(marca && marca->isVisible());
    for (const char* cor : {"AMARELO", "CINZA", "VERDE"}) {
        SCOPED_TRACE(cor);
        marca->clear();
        digitar(marca, cor);
        ASSERT_EQ(marca->text().toStdString(), cor);
        // The tint comes with the next paint: on a busy machine that may take a
        // few turns of the event loop, so the entry is looked at until it shows.
        const QColor tinta(QString::fromStdString(utils::color_for_mark(cor)));
        int fundo = 0, escuros = 0;
        QImage img;
        for (int volta = 0; volta < 40; ++volta) {
            QApplication::processEvents();
            img = marca->grab().toImage();
            fundo = escuros = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QColor p = img.pixelColor(x, y);
                    if (p == tinta) ++fundo;
                    if (qGray(p.rgb()) < 90) ++escuros;
                }
            if (fundo > img.width() * img.height() / 3 && escuros > 20) break;
            QThread::msleep(50);
        }
        EXPECT_GT(fundo, img.width() * img.height() / 3) << "the entry is not tinted";
        EXPECT_GT(escuros, 20) << "no dark text";
    }
}

TEST_F(EntryFormTest, NameFieldsAreUpperCasedAsTypedOtherFieldsStayAsTyped) {
    abrir();
    struct Case {
        const char* chave;
        const char* digitado;
        const char* visto;
    } cases[] = {
        {"gta", "ab12c", "AB12C"},          {"fazenda", "boa vista", "BOA VISTA"},
        {"prop_origem", "joão", "JOÃO"},    {"municipio", "serrinha", "SERRINHA"},
        {"prop_destino", "maria", "MARIA"}, {"resp_recebimento", "zé", "ZÉ"},
        {"marca", "verde", "VERDE"},        {"ferro", "c1a", "c1a"},
        {"hora", "8h", "8h"},               {"machos", "1x", "1x"},
        {"curral_machos", "c01", "c01"},    {"curral", "c02", "c02"},
    };
    for (const auto& c : cases) {
        QLineEdit* e = campo(c.chave);
        ASSERT_TRUE(e) << c.chave;
        e->clear();
        if (std::string(c.chave) == "marca") e->show();
        digitar(e, QString::fromUtf8(c.digitado));
        EXPECT_EQ(e->text(), QString::fromUtf8(c.visto)) << c.chave;
    }
    // Typing in the middle keeps the cursor there; a program filling the field is upper-cased too.
    QLineEdit* gta = campo("gta");
    gta->setText("AB");
    gta->setCursorPosition(1);
    QTest::keyClick(gta, 'x');
    EXPECT_EQ(gta->text(), "AXB");
    EXPECT_EQ(gta->cursorPosition(), 2);
    campo("fazenda")->setText("santa rita");
    EXPECT_EQ(campo("fazenda")->text(), "SANTA RITA");
    w->marca_var.set("azul claro");
    EXPECT_EQ(w->marca_var.get(), "AZUL CLARO");
    EXPECT_EQ(w->entry_marca->text(), "AZUL CLARO");
}

TEST_F(EntryFormTest, EntriesSelectTheirTextJustAfterTakingTheFocus) {
    abrir();
    QLineEdit* ferro = campo("ferro");
    ferro->setText("123");
    ferro->deselect();
    ferro->setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(ferro->hasSelectedText());
    QTRY_COMPARE_WITH_TIMEOUT(ferro->selectedText(), QString("123"), 15000);
    auto* obs = w->lbl_observacoes_view.data();
    obs->setPlainText("texto");
    obs->setFocus(Qt::MouseFocusReason);
    QTRY_COMPARE_WITH_TIMEOUT(obs->textCursor().selectedText(), QString("texto"), 15000);
    // Keys typed before that moment (a fast typist, a barcode reader) stay:
    // nothing typed is selected away under the next key.
    ferro->clear();
    campo("gta")->setFocus(Qt::MouseFocusReason);
    ferro->setFocus(Qt::ShortcutFocusReason);
    QTest::keyClicks(ferro, "E2");
    QTest::qWait(250);
    QTest::keyClicks(ferro, "E88");
    EXPECT_EQ(ferro->text(), "E2E88");
}

// ---- the municipality-number box ----

TEST_F(EntryFormTest, NumberTypedFillsTheMunicipalityAndColoursTheLabel) {
    abrir();
    QLineEdit* numero = w->entry_numero_cidade;
    QLineEdit* municipio = campo("municipio");
    ASSERT_TRUE(w->_lbl_numero_cidade_default_color);
    const QColor inicial = cor_numero();
    EXPECT_EQ(inicial, QColor(QString::fromStdString(*w->_lbl_numero_cidade_default_color)));

    digitar(numero, "2");
    EXPECT_EQ(municipio->text(), "TEOFILÂNDIA - BA");
    EXPECT_EQ(cor_numero(), QColor("#166534"));

    numero->setText("999");  // only the last key looks up
    numero->setFocus();
    QTest::keyClick(numero, '9');
    EXPECT_EQ(numero->text(), "9999");
    EXPECT_EQ(municipio->text(), "TEOFILÂNDIA - BA");  // left as it was
    EXPECT_EQ(cor_numero(), QColor("#991b1b"));

    apagar_tudo(numero);
    EXPECT_EQ(cor_numero(), inicial);
    digitar(numero, "12a");
    EXPECT_EQ(cor_numero(), inicial);
    EXPECT_EQ(w->lbl_numero_cidade->text(), "Nº:");

    // Enter goes back to the municipality and saves nothing.
    numero->setFocus();
    QTest::keyClick(numero, Qt::Key_Return);
    EXPECT_EQ(foco(), municipio);
}

TEST_F(EntryFormTest, MunicipalityTypedShowsItsNumber) {
    abrir();
    QLineEdit* numero = w->entry_numero_cidade;
    QLineEdit* municipio = campo("municipio");

    // Typing alone shows the number and never rewrites the name.
    digitar(municipio, "teofilandia");
    EXPECT_EQ(numero->text(), "2");
    EXPECT_EQ(cor_numero(), QColor("#166534"));
    EXPECT_EQ(municipio->text(), "TEOFILANDIA");
    // Leaving the field gives the canonical name of that number.
    campo("ferro")->setFocus();
    EXPECT_EQ(municipio->text(), "TEOFILÂNDIA - BA");

    // An unknown municipality leaves the previous number; emptying the field empties the box.
    apagar_tudo(municipio);
    EXPECT_TRUE(numero->text().isEmpty());
    digitar(municipio, "serrinha - ba");
    EXPECT_EQ(numero->text(), "0");  // the number 0 counts as found
    digitar(municipio, "x");
    EXPECT_EQ(numero->text(), "0");
    apagar_tudo(municipio);
    EXPECT_TRUE(numero->text().isEmpty());
    EXPECT_EQ(cor_numero(), QColor(QString::fromStdString(*w->_lbl_numero_cidade_default_color)));

    // A suggestion picked from the list shows its number.
    QTRY_VERIFY_WITH_TIMEOUT(!MUNICIPIOS_BRASILEIROS()->empty(), 15000);
    digitar(municipio, "serrinha");
    QListWidget* sugestoes = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (auto* l : municipio->window()->findChildren<QListWidget*>())
                if (l->isVisible() && l->count() > 0 && l->item(0)->text() == "Serrinha - BA") sugestoes = l;
            return sugestoes != nullptr;
        }(),
        15000);
    numero->clear();
    QTest::keyClick(municipio, Qt::Key_Return);  // takes the first suggestion
    EXPECT_EQ(municipio->text(), "SERRINHA - BA");
    QTRY_COMPARE_WITH_TIMEOUT(numero->text(), QString("0"), 15000);
}

TEST_F(EntryFormTest, CompanyNumbersComeFirstAndNeverSwapOneMunicipalityForAnother) {
    write_file(env.app_dir() / "city_order_config.json", R"({"0": ["SERRINHA"], "city_numbers": {"Araci - BA": 0}})");
    abrir();
    QLineEdit* numero = w->entry_numero_cidade;
    QLineEdit* municipio = campo("municipio");
    digitar(numero, "0");
    EXPECT_EQ(municipio->text(), "ARACI - BA");

    // Serrinha still answers its table number, and leaving the field keeps it.
    apagar_tudo(municipio);
    digitar(municipio, "Serrinha - BA");
    EXPECT_EQ(numero->text(), "0");
    campo("ferro")->setFocus();
    EXPECT_EQ(municipio->text(), "SERRINHA - BA");
}

// ---- keys ----

TEST_F(EntryFormTest, TabFollowsTheOrderOfTypingAGta) {
    abrir();
    auto tab_de = [&](QWidget* de) {
        de->setFocus();
        QTest::keyClick(de, Qt::Key_Tab);
        return foco();
    };
    EXPECT_EQ(tab_de(campo("gta")), campo("fazenda"));
    EXPECT_EQ(tab_de(campo("fazenda")), campo("prop_origem"));
    EXPECT_EQ(tab_de(campo("prop_origem")), campo("municipio"));
    EXPECT_EQ(tab_de(campo("municipio")), w->entry_numero_cidade.data());  // default order
    EXPECT_EQ(tab_de(w->entry_numero_cidade), campo("prop_destino"));
    EXPECT_EQ(tab_de(campo("prop_destino")), campo("resp_recebimento"));  // Bovino
    EXPECT_EQ(tab_de(campo("ferro")), campo("hora"));
    EXPECT_EQ(tab_de(campo("curral_femeas")), campo("curral"));

    // For pigs the mark comes after the destination owner.
    w->especie_selecionada_var.set("Suíno");
    w->entry_marca->show();
    EXPECT_EQ(tab_de(campo("prop_destino")), w->entry_marca.data());
    EXPECT_EQ(tab_de(w->entry_marca), campo("resp_recebimento"));

    // A hidden farm field sends Tab from the GTA on in the default order.
    w->config_visibility["fazenda"] = false;
    apply_visibility_config(*w);
    EXPECT_EQ(tab_de(campo("gta")), w->entrada_data_principal.data());
    // Prop. Origem hidden too: Fazenda's rule falls through to the municipality.
    w->config_visibility["fazenda"] = true;
    w->config_visibility["prop_origem"] = false;
    apply_visibility_config(*w);
    EXPECT_EQ(tab_de(campo("fazenda")), campo("municipio"));
}

TEST_F(EntryFormTest, EnterInCompletedFieldsBelongsToTheirSuggestions) {
    write_file(env.app_dir() / "LISTA_FAZENDAS.csv", "NOME\r\nBoa Vista\r\nSanta Rita\r\nBoa Esperança\r\n");
    write_file(env.app_dir() / "LISTA_PROPRIETARIOS.csv", "NOME\r\nJoão Silva\r\n");
    abrir();
    EXPECT_EQ(w->lista_fazendas, (std::vector<std::string>{"Boa Esperança", "Boa Vista", "Santa Rita"}));
    EXPECT_EQ(w->lista_proprietarios, (std::vector<std::string>{"João Silva"}));

    QLineEdit* fazenda = campo("fazenda");
    // With no list shown Enter neither saves nor moves.
    fazenda->setFocus();
    QTest::keyClick(fazenda, Qt::Key_Return);
    EXPECT_EQ(foco(), fazenda);
    EXPECT_TRUE(fazenda->text().isEmpty());
    // With the list shown and nothing highlighted it takes the first suggestion.
    digitar(fazenda, "boa");
    QTest::qWait(150);
    QTest::keyClick(fazenda, Qt::Key_Return);
    EXPECT_EQ(fazenda->text(), "BOA ESPERANÇA");
    EXPECT_EQ(foco(), fazenda);

    // A name added to the list later is offered at the next key.
    w->lista_proprietarios.push_back("Maria Souza");
    digitar(campo("prop_destino"), "mar");
    QTest::qWait(150);
    QTest::keyClick(campo("prop_destino"), Qt::Key_Return);
    EXPECT_EQ(campo("prop_destino")->text(), "MARIA SOUZA");
}

// ---- keep flags and multiple selection ----

TEST_F(EntryFormTest, KeepAllSetsEveryFlagButTheHours) {
    abrir();
    // The keep-all box sits beside "Data:".
    QCheckBox* manter_todos = nullptr;
    for (auto* c : w->frame_formulario->findChildren<QCheckBox*>()) {
        auto* l = c->parentWidget()->findChild<QLabel*>();
        if (l && l->text() == "Data:") manter_todos = c;
    }
    ASSERT_TRUE(manter_todos);
    w->vars_manter_dados.at("hora").set(false);
    manter_todos->click();
    EXPECT_TRUE(w->var_manter_todos.get());
    for (const auto& [k, v] : w->vars_manter_dados) EXPECT_EQ(v.get(), k != "hora") << k;
    manter_todos->click();
    for (const auto& [k, v] : w->vars_manter_dados) EXPECT_FALSE(v.get()) << k;
    w->vars_manter_dados.at("hora").set(true);
    toggle_todos_manter(*w);
    EXPECT_TRUE(w->vars_manter_dados.at("hora").get());

    // Each keep box sets its own flag.
    auto* caixa_gta = rotulo("gta")->findChild<QCheckBox*>();
    ASSERT_TRUE(caixa_gta);
    caixa_gta->click();
    EXPECT_TRUE(w->vars_manter_dados.at("gta").get());
}

TEST_F(EntryFormTest, MultipleSelectionLabelTogglesLikeItsBox) {
    abrir();
    auto* rotulo_multipla = w->frame_formulario->findChild<QLabel*>("lbl_multiplas_selecoes");
    ASSERT_TRUE(rotulo_multipla);
    EXPECT_EQ(rotulo_multipla->text(), "Multiplas seleçoes");
    QTest::mouseClick(rotulo_multipla, Qt::LeftButton);
    EXPECT_TRUE(w->check_selecao_facil_var.get());
    EXPECT_TRUE(w->chk_multiplas_selecoes->isChecked());
    w->chk_multiplas_selecoes->click();
    EXPECT_FALSE(w->check_selecao_facil_var.get());
    QTest::mouseClick(rotulo_multipla, Qt::LeftButton);
    QTest::mouseClick(rotulo_multipla, Qt::LeftButton);
    EXPECT_FALSE(w->chk_multiplas_selecoes->isChecked());
}

// ---- the observation ----

TEST_F(EntryFormTest, EveryKeyInTheObservationRewritesTheObservationFile) {
    abrir();
    const fs::path arquivo = env.app_dir() / "current_observation.txt";
    auto* obs = w->lbl_observacoes_view.data();
    obs->setFocus();
    const double antes = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string esperado;
    for (const char c : std::string("chuva")) {
        QTest::keyClick(obs, c);
        esperado += static_cast<char>(std::toupper(c));
        EXPECT_EQ(read_file(arquivo), esperado);
    }
    EXPECT_EQ(obs->toPlainText(), "chuva");  // the box keeps what was typed
    EXPECT_EQ(w->observacoes_descida, "CHUVA");
    EXPECT_EQ(w->last_loaded_obs, "CHUVA");
    EXPECT_NEAR(w->_obs_editing_until.load(), antes + 10.0, 2.0);
    // Enter starts a new line; nothing is saved or trimmed into the box.
    QTest::keyClick(obs, Qt::Key_Return);
    QTest::keyClicks(obs, " forte");
    EXPECT_EQ(read_file(arquivo), "CHUVA\n FORTE");
    // Deleting everything writes an empty file.
    obs->selectAll();
    QTest::keyClick(obs, Qt::Key_Backspace);
    EXPECT_TRUE(fs::exists(arquivo));
    EXPECT_EQ(read_file(arquivo), "");
}

TEST_F(EntryFormTest, AFailedObservationWriteIsOnlyLogged) {
    abrir();
    const fs::path arquivo = env.app_dir() / "current_observation.txt";
    auto* obs = w->lbl_observacoes_view.data();
    obs->setFocus();
    QTest::keyClick(obs, 'a');
    ASSERT_EQ(w->last_loaded_obs, "A");
    fs::remove(arquivo);
    fs::create_directories(arquivo / "ocupado");  // the file's place is taken
    QTest::keyClick(obs, 'b');
    EXPECT_EQ(w->observacoes_descida, "AB");
    EXPECT_EQ(w->last_loaded_obs, "A");
    fs::remove_all(arquivo);
    QTest::keyClick(obs, 'c');  // the next key tries again
    EXPECT_EQ(read_file(arquivo), "ABC");
}

// ---- field visibility ----

TEST_F(EntryFormTest, VisibilityIsSavedOnOneEscapedLineAndSurvivesARestart) {
    abrir();
    const fs::path arquivo = env.app_dir() / "visibility_config.json";
    EXPECT_FALSE(fs::exists(arquivo));
    w->config_visibility["municipio"] = false;
    ASSERT_TRUE(save_visibility_config(*w).ok);
    EXPECT_EQ(read_file(arquivo),
              R"({"gta": true, "fazenda": true, "prop_origem": true, "resp_recebimento": true, )"
              R"("municipio": false, "especie": true, "prop_destino": true})");
    w->config_visibility["observação_extra"] = true;
    ASSERT_TRUE(save_visibility_config(*w).ok);
    EXPECT_NE(read_file(arquivo).find(R"("observa\u00e7\u00e3o_extra": true)"), std::string::npos);

    // After a restart the deferred load applies it: the field, its label and the number box go.
    w.reset();
    abrir();
    EXPECT_EQ(w->config_visibility.at("municipio"), false);
    QTRY_VERIFY_WITH_TIMEOUT(campo("municipio")->isHidden(), 15000);
    EXPECT_TRUE(rotulo("municipio")->isHidden());
    EXPECT_TRUE(w->frame_num_municipio->isHidden());
    EXPECT_TRUE(campo("gta")->isVisible());
    // Shown again in the same place.
    w->config_visibility["municipio"] = true;
    apply_visibility_config(*w);
    EXPECT_TRUE(campo("municipio")->isVisible());
    EXPECT_TRUE(w->entry_numero_cidade->isVisible());
}

TEST_F(EntryFormTest, UnusableVisibilityFilesAreIgnoredAndExtraKeysApplied) {
    const fs::path arquivo = env.app_dir() / "visibility_config.json";
    for (const char* conteudo : {R"(["municipio", false])", "{\"gta\": fal", "", "null"}) {
        write_file(arquivo, conteudo);
        abrir();
        EXPECT_EQ(json_utils::dumps(w->config_visibility),
                  R"({"gta": true, "fazenda": true, "prop_origem": true, "resp_recebimento": true, )"
                  R"("municipio": true, "especie": true, "prop_destino": true})")
            << conteudo;
        w.reset();
    }
    // A key beyond the seven is merged, applied to its field and written back.
    write_file(arquivo, "\xEF\xBB\xBF{\"especie\": false, \"ferro\": false}");
    abrir();
    apply_visibility_config(*w);
    EXPECT_TRUE(campo("ferro")->isHidden());
    EXPECT_TRUE(rotulo("ferro")->isHidden());
    EXPECT_TRUE(w->campos_entrada_lote.get("especie")->isHidden());
    ASSERT_TRUE(save_visibility_config(*w).ok);
    EXPECT_EQ(read_file(arquivo),
              R"({"gta": true, "fazenda": true, "prop_origem": true, "resp_recebimento": true, )"
              R"("municipio": true, "especie": false, "prop_destino": true, "ferro": false})");
}

TEST_F(EntryFormTest, AFailedVisibilitySaveKeepsTheOldFileAndSaysSo) {
    abrir();
    const fs::path arquivo = env.app_dir() / "visibility_config.json";
    write_file(arquivo, R"({"gta": false})");
    w->config_visibility["fazenda"] = false;
    OpResult r;
    {
        // The program folder takes nothing new, the writer's temporary included.
        test_support::PastaSomenteLeitura trava(env.app_dir());
        if (!trava.travado()) GTEST_SKIP() << "este sistema não deixa a pasta somente leitura";
        r = save_visibility_config(*w);
    }
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(read_file(arquivo), R"({"gta": false})");
    EXPECT_EQ(w->config_visibility.at("fazenda"), false);  // the choice stays in memory
}

// ---- brand look-up ----

TEST_F(EntryFormTest, BrandLookUpDescribesTheFirstCattleRecord) {
    abrir();
    EXPECT_FALSE(buscar_info_ferro_csv(*w, "15"));  // no cattle file
    write_file(env.app_dir() / "CONTROLE_RASTREABILIDADE_BOVINO.csv",
               "FERRO,CURRAL,MACHOS,FÊMEAS,OBSERVACOES\r\n"
               " 15 ,3,10,,\r\n"
               "15,9,1,1,segundo registro\r\n"
               "16,4,2,5,\r\n"
               "17,4,,6,\r\n"
               "18,5,,,\r\n"
               "19,,3,3,\r\n"
               "20,2,1,1, sem ferro claro \r\n");
    struct Case {
        const char* ferro;
        std::optional<std::string> info;
    } cases[] = {
        {"15", "15 3 (10M)"}, {"16", "16 4 (2M 5F)"}, {"17", "17 4 (6F)"}, {"18", "18 5"},
        {"19", "19"},         {"20", "20 sem ferro claro"}, {" 16 ", " 16  4 (2M 5F)"}, {"99", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(buscar_info_ferro_csv(*w, c.ferro), c.info) << c.ferro;
}

// ---- the look ----

TEST_F(EntryFormTest, MainWindowAtFullHdReadsAsAFinishedProgram) {
    abrir();
    w->janela_principal->showNormal();
    w->janela_principal->resize(1920, 1080);
    // The form refits after the resize until its scale rests.
    std::optional<double> anterior;
    for (int i = 0; i < 60; ++i) {
        QTest::qWait(100);
        if (anterior && w->_ui_scale_value && std::abs(*anterior - *w->_ui_scale_value) < 1e-9 && i > 5) break;
        anterior = w->_ui_scale_value;
    }
    const QImage image = w->janela_principal->grab().toImage();
    EXPECT_EQ(image.size(), QSize(1920, 1080));
    // Nothing of the form is cut at the right of the left panel.
    const int direita_form = w->frame_formulario->mapTo(w->janela_principal, QPoint(w->frame_formulario->width(), 0)).x();
    const int direita_painel = w->left_column->mapTo(w->janela_principal, QPoint(w->left_column->width(), 0)).x();
    EXPECT_LE(direita_form, direita_painel);
    EXPECT_LE(campo("curral")->mapTo(w->frame_formulario, QPoint(campo("curral")->width(), 0)).x(),
              w->frame_formulario->width());
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
    {
        image.save(QString::fromLocal8Bit(dir) + "/formulario_entrada.png");
        const QRect form(QPoint(0, 0), w->left_column->mapTo(w->janela_principal, QPoint(w->left_column->width(), 560)));
        image.copy(form).save(QString::fromLocal8Bit(dir) + "/formulario_detalhe.png");
    }
}
