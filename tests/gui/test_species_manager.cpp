// Species names as the desktop shows, reads and compares them, the grid's
// species filter, and the "Gerenciar Espécies" dialog with its messages.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "gui/window_fixture.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

using gui_test::Aviso;
using gui_test::quando_aparecer;
using gui_test::responder_aviso;

namespace {

// These tests drive the species manager through its real widgets: a helper arms an answer for a
// dialog that has not opened yet, then clicks the button that opens it. The answer has to be armed
// first, because the captured message is read as soon as the click returns. Custom species live in
// one JSON file in the test's application directory, so a test that needs some writes the file
// before opening the manager. Each outcome is then checked in several places that must agree: the
// message, the window's species list, the selector and the radio buttons. The name and filter
// tests need only a window and call the functions directly.
void responder_nome(const QString& nome, bool aceitar = true) {
    quando_aparecer<QInputDialog>([nome, aceitar](QInputDialog* d) {
        d->setTextValue(nome);
        aceitar ? d->accept() : d->reject();
    });
}

class SpeciesManagerTest : public gui_test::JanelaFixture {
protected:
    // The dialog was opened over the window, so it is closed before the base fixture tears down.
    void TearDown() override {
        if (dlg) dlg->close();
        JanelaFixture::TearDown();
    }

    void abrir() {
        criar();
        dlg = abrir_gerenciador_especies(*w);
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // would carry on with a null dialog.
        ASSERT_TRUE(dlg);
    }
    QComboBox* seletor() { return w->campos_entrada_lote.get_as<QComboBox>("especie"); }
    // The list includes the selector's last entry, "Gerenciar Espécies...", which is a command and
    // not a species.
    QStringList itens() {
        QStringList l;
        for (int i = 0; i < seletor()->count(); ++i) l << seletor()->itemText(i);
        return l;
    }
    // Labels come back raw and in child order, so an ampersand in a name appears doubled here.
    QStringList radios() {
        QStringList l;
        for (auto* r : dlg->findChildren<QRadioButton*>()) l << r->text();
        return l;
    }
    // The match is on the raw label, so a name with "&" has to be passed as "&&". A name that
    // matches no button clicks nothing and reports nothing.
    void escolher(const QString& nome) {
        for (auto* r : dlg->findChildren<QRadioButton*>())
            if (r->text() == nome) r->click();
    }
    // Pass nullptr when no message is expected; then only the name prompt gets an answer.
    void adicionar(const QString& nome, Aviso* aviso) {
        responder_nome(nome);
        if (aviso) responder_aviso(aviso);
        dlg->findChild<QPushButton*>("btn_Adicionar")->click();
    }
    // With confirmar false no "Yes" is armed, which suits the cases where removal stops with a
    // message before it asks. Otherwise the two answers are armed in the order the boxes open:
    // question, then result.
    void remover(Aviso* aviso, bool confirmar = true) {
        // Filled through a pointer while the click runs, so it must live until the end of this
        // helper.
        Aviso pergunta;
        if (confirmar) responder_aviso(&pergunta, QMessageBox::Yes);
        responder_aviso(aviso);
        dlg->findChild<QPushButton*>("btn_Remover")->click();
    }
    fs::path arquivo() { return env.app_dir() / "especies_custom.json"; }

    // A QPointer turns null when the dialog is destroyed, so TearDown closes only one that still
    // exists.
    QPointer<QDialog> dlg;
};

}  // namespace

// ---- names ----

TEST_F(SpeciesManagerTest, DisplayCleanAndComparisonForms) {
    w = std::make_unique<MainWindow>();
    struct Case {
        const char* texto;
        const char* limpo;
    } cases[] = {
        {"", ""},
        {"Gerenciar Espécies...", "Gerenciar Espécies..."},
        {"\xF0\x9F\x90\x96 Suíno", "Suíno"},  // a pictogram before the name
        {"\xF0\x9F\x90\x84  Bovino de corte ", "Bovino de corte"},
        {"  Caprino  ", "Caprino"},
        {"Ovino de corte", "Ovino de corte"},  // an ASCII first character keeps every word
        {"Éguas prenhes", "Éguas prenhes"},    // an accented first letter is part of the name
        {"\xE2\x98\x85 Ovino", "Ovino"},          // a symbol outside the pictogram planes too
        {"Éguas", "Éguas"},
    };
    // "É" also starts with a non-ASCII byte, so dropping a first word on that test alone would
    // turn "Éguas prenhes" into "prenhes". Only a leading symbol goes, and the inner words of
    // "Bovino de corte" stay.
    for (const auto& c : cases) EXPECT_EQ(_clean_species(*w, c.texto), c.limpo) << c.texto;
    // The key ignores case, accents and outer spaces, so all four spellings meet in one value.
    for (const char* v : {"Suíno", "suino ", "SUÍNO", " Suino"}) EXPECT_EQ(_norm_species_key(*w, v), "SUINO") << v;
    EXPECT_EQ(_norm_species_key(*w, ""), "");
    // The display form expected here is the bare name, with no icon put before it.
    EXPECT_EQ(_get_species_with_icon(*w, "Caprino"), "Caprino");
    EXPECT_EQ(_get_species_with_icon(*w, ""), "");
}

TEST_F(SpeciesManagerTest, FilterKeepsTheRowsOfTheSpecies) {
    w = std::make_unique<MainWindow>();
    TextTable t({"FERRO", "ESPÉCIE"});
    const char* especies[] = {"SUINOS", "suíno", "BOVINO/SUINO", "BOI", "bois", "BOVINOS", "Bovino", "caprino ",
                              "CAPRINOS", ""};
    // FERRO holds the row's index, so the results below read as positions in especies.
    for (int i = 0; i < 10; ++i) t.add_row({std::to_string(i), especies[i]});
    auto ferros = [&](const std::string& especie) {
        std::vector<std::string> v;
        const TextTable f = _filter_df_by_species(*w, t, especie);
        for (std::size_t i = 0; i < f.row_count(); ++i) v.push_back(f.get(i, "FERRO"));
        return v;
    };
    // Row 2, "BOVINO/SUINO", counts as Suíno and, as the next check shows, not as Bovino.
    EXPECT_EQ(ferros("Suíno"), (std::vector<std::string>{"0", "1", "2"}));
    // "BOI" and "bois" belong to Bovino as well as the singular and plural of the name itself.
    EXPECT_EQ(ferros("Bovino"), (std::vector<std::string>{"3", "4", "5", "6"}));
    // Caprino has no such variants: "caprino " matches after trimming, while "CAPRINOS" in row 8
    // stays out.
    EXPECT_EQ(ferros("Caprino"), (std::vector<std::string>{"7"}));
    // Without the column, or without rows, the table comes back unchanged.
    TextTable sem({"FERRO"});
    sem.add_row({"1"});
    EXPECT_EQ(_filter_df_by_species(*w, sem, "Bovino").row_count(), 1u);
    EXPECT_EQ(_filter_df_by_species(*w, TextTable({"ESPÉCIE"}), "Bovino").column_count(), 1u);
}

// ---- the manager ----

TEST_F(SpeciesManagerTest, AddingASpeciesSavesItAndPutsItInTheSelector) {
    abrir();
    EXPECT_EQ(dlg->windowTitle(), "Gerenciar Espécies");
    EXPECT_TRUE(dlg->isModal() || dlg->windowModality() != Qt::NonModal);
    // With no file on disk the manager starts from the two built-in species.
    EXPECT_EQ(radios(), (QStringList{"Bovino", "Suíno"}));

    Aviso aviso;
    // The outer spaces and the small first letter are deliberate: "  caprino " must become
    // "Caprino" in the message, the file and every list.
    adicionar("  caprino ", &aviso);
    EXPECT_EQ(aviso.titulo, "Sucesso");
    EXPECT_EQ(aviso.texto, "Espécie 'Caprino' adicionada!");
    EXPECT_EQ(aviso.icone, QMessageBox::Information);
    const auto salvo = json_utils::read_file(arquivo());
    ASSERT_TRUE(salvo);
    // Only custom species are written; the built-in two never appear in the file.
    EXPECT_EQ(*salvo, (Json::array({Json{{"nome", "Caprino"}}})));
    EXPECT_EQ(w->especies, (std::vector<std::string>{"Bovino", "Suíno", "Caprino"}));
    // The new name goes in before the command entry, which has to remain last.
    EXPECT_EQ(itens(), (QStringList{"Bovino", "Suíno", "Caprino", "Gerenciar Espécies..."}));
    // The form switches to it, and the list shows it.
    EXPECT_EQ(w->especie_selecionada_var.get(), "Caprino");
    EXPECT_EQ(seletor()->currentText(), "Caprino");
    EXPECT_EQ(radios(), (QStringList{"Bovino", "Suíno", "Caprino"}));
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        dlg->grab().save(QString::fromLocal8Bit(dir) + "/gerenciador_especies.png");
}

// A radio button takes "&" for its access-key mark: the name must show as
// written and still be the one removed.
TEST_F(SpeciesManagerTest, ANameWithAnAmpersandShowsAndIsRemovedAsWritten) {
    write_file(arquivo(), R"([{"nome": "Aves & Ovos"}])");
    abrir();
    EXPECT_EQ(radios(), (QStringList{"Bovino", "Suíno", "Aves && Ovos"}));
    escolher("Aves && Ovos");
    Aviso aviso;
    remover(&aviso);
    EXPECT_EQ(aviso.texto, "Espécie removida com sucesso.");
    // The doubled "&" belongs to the label alone; removal has to turn it back into the stored name
    // to find the entry.
    EXPECT_EQ(w->especies, (std::vector<std::string>{"Bovino", "Suíno"}));
}

TEST_F(SpeciesManagerTest, ExistingBlankAndCancelledNamesChangeNothing) {
    abrir();
    for (const char* nome : {"bovino", "BOVINO", "suíno"}) {
        Aviso aviso;
        adicionar(nome, &aviso);
        std::string esperado = nome;
        // The message quotes the typed name with its first letter raised, not the stored spelling:
        // "bovino" gives "Bovino" but "BOVINO" stays "BOVINO". Only the first byte is changed, so
        // names in this loop must start with an ASCII letter.
        esperado[0] = static_cast<char>(std::toupper(esperado[0]));
        EXPECT_EQ(aviso.titulo, "Erro") << nome;
        EXPECT_EQ(aviso.texto, "A espécie '" + esperado + "' já existe!") << nome;
        EXPECT_EQ(aviso.icone, QMessageBox::Critical);
    }
    adicionar("   ", nullptr);
    // "Ovino" would be accepted as a new name, so only the cancel can keep it out.
    responder_nome("Ovino", /*aceitar=*/false);
    dlg->findChild<QPushButton*>("btn_Adicionar")->click();
    // No file at all shows that none of these attempts got as far as saving.
    EXPECT_FALSE(fs::exists(arquivo()));
    EXPECT_EQ(itens(), (QStringList{"Bovino", "Suíno", "Gerenciar Espécies..."}));
}

TEST_F(SpeciesManagerTest, AFailedSaveIsReportedAndChangesNothing) {
    // A directory takes the file's place, and its child keeps it from being empty, so a plain
    // delete of the path fails too.
    fs::create_directories(arquivo() / "ocupado");  // the list file cannot be read or written
    abrir();
    Aviso aviso;
    adicionar("Ovino", &aviso);
    EXPECT_EQ(aviso.titulo, "Erro");
    EXPECT_EQ(aviso.texto, "Falha ao salvar espécie.");
    // A name that could not be stored must not stay in memory either, or it would vanish at the
    // next start.
    EXPECT_EQ(w->especies, (std::vector<std::string>{"Bovino", "Suíno"}));
    EXPECT_EQ(w->especie_selecionada_var.get(), "Bovino");
}

TEST_F(SpeciesManagerTest, RemovingASpecies) {
    write_file(arquivo(), R"([{"nome": "Caprino"}, {"nome": "Ovino"}])");
    abrir();
    ASSERT_EQ(radios(), (QStringList{"Bovino", "Suíno", "Caprino", "Ovino"}));

    Aviso aviso;
    // No button is chosen when the dialog opens, so the press ends in a message without a
    // question.
    remover(&aviso, /*confirmar=*/false);
    EXPECT_EQ(aviso.titulo, "Aviso");
    EXPECT_EQ(aviso.texto, "Selecione uma espécie para remover.");

    escolher("Suíno");
    // Built-in species are refused before the question as well.
    remover(&aviso, false);
    EXPECT_EQ(aviso.titulo, "Erro");
    EXPECT_EQ(aviso.texto, "Não é possível remover espécies padrão.");

    // Saying no keeps it.
    escolher("Ovino");
    Aviso pergunta;
    // remover() is not used here because it answers Yes and waits for a result message, while No
    // ends the exchange.
    responder_aviso(&pergunta, QMessageBox::No);
    dlg->findChild<QPushButton*>("btn_Remover")->click();
    EXPECT_EQ(pergunta.titulo, "Confirmar");
    EXPECT_EQ(pergunta.texto, "Tem certeza que deseja remover a espécie 'Ovino'?");
    EXPECT_EQ(w->especies.size(), 4u);

    // Removing the species of the form switches the form to the first one.
    w->especie_selecionada_var.set("Caprino");
    escolher("Caprino");
    remover(&aviso);
    EXPECT_EQ(aviso.titulo, "Sucesso");
    EXPECT_EQ(aviso.texto, "Espécie removida com sucesso.");
    EXPECT_EQ(w->especies, (std::vector<std::string>{"Bovino", "Suíno", "Ovino"}));
    EXPECT_EQ(itens(), (QStringList{"Bovino", "Suíno", "Ovino", "Gerenciar Espécies..."}));
    EXPECT_EQ(w->especie_selecionada_var.get(), "Bovino");
    EXPECT_EQ(seletor()->currentText(), "Bovino");
    EXPECT_EQ(radios(), (QStringList{"Bovino", "Suíno", "Ovino"}));

    // The choice stays: a second press finds nothing left to remove.
    remover(&aviso);
    // The name "Caprino" is still held although its button is gone, so the question is asked and
    // confirmed again and the removal then fails. aviso still held "Sucesso" from the first press,
    // so this also proves that a new message arrived.
    EXPECT_EQ(aviso.titulo, "Erro");
    EXPECT_EQ(aviso.texto, "Falha ao remover espécie.");
}
