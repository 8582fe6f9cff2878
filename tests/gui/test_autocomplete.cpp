// The drop-down completion, formatting and stepping on real widgets.

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/text/text_utils.hpp"
#include "store/places/municipios.hpp"
#include "ui/kit/helpers.hpp"

using ui::AutoComplete;
using ui::ListaOpcoes;

namespace {

// Copies the names into owned strings, the form the option list takes.
std::vector<std::string> lista_municipios() {
    return {municipios::MUNICIPIOS_BRASILEIROS.begin(), municipios::MUNICIPIOS_BRASILEIROS.end()};
}

// A window with the completed entry and a second entry to move the focus to.
struct Form {
    // Owns both entries as their Qt parent, so they need no delete of their own.
    QWidget janela;
    QLineEdit* entry;
    QLineEdit* outro;
    // Shared with the completion, so a test can change the options after installing it and see the
    // new ones offered.
    std::shared_ptr<ListaOpcoes> opcoes;
    // Null until instalar() runs; digitar(), itens() and selecionado() all need it set.
    AutoComplete* ac = nullptr;

    // Leaves the completion out, so that a test can first attach handlers of its own or check how
    // the plain entry behaves. The window must be active before setFocus(), or the entry would not
    // really hold the focus the key and focus checks rely on.
    explicit Form(std::vector<std::string> itens, QRect onde = QRect(10, 10, 200, 26)) {
        janela.resize(600, 400);
        entry = new QLineEdit(&janela);
        entry->setGeometry(onde);
        outro = new QLineEdit(&janela);
        outro->setGeometry(10, 300, 200, 26);
        opcoes = std::make_shared<ListaOpcoes>(std::move(itens));
        janela.show();
        janela.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&janela));
        entry->setFocus();
        QCoreApplication::processEvents();
    }
    void instalar() { ac = ui::setup_autocomplete(entry, opcoes, &janela); }

    // Types the text and waits for the debounced filtering to show the list.
    bool digitar(const QString& texto) {
        // Starts from an empty entry, so a test can call this several times and each list answers
        // only the new text.
        entry->clear();
        for (const QChar c : texto) {
            // QTest's own typing knows ASCII only; accented letters go as their key and text.
            if (c.unicode() < 0x80)
                QTest::keyClick(entry, c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, entry, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c),
                                    Qt::NoModifier);
        }
        // Still pending right after the last key proves the filtering waits for a pause. The wait
        // that follows ends when it has run, so the returned visibility belongs to this text and
        // not to the previous one.
        EXPECT_TRUE(ac->filtragem_pendente());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !ac->filtragem_pendente(); }, 2000));
        return ac->lista_visivel();
    }
    std::vector<std::string> itens() const {
        std::vector<std::string> v;
        for (int i = 0; i < ac->lista()->count(); ++i) v.push_back(ac->lista()->item(i)->text().toStdString());
        return v;
    }
    // Row of the selected item, or -1 when nothing is selected.
    int selecionado() const {
        const auto sel = ac->lista()->selectedItems();
        return sel.isEmpty() ? -1 : ac->lista()->row(sel.first());
    }
};

// Lowercase without accents, so "São" becomes "sao". The tests work out their expected lists with
// it, and the plain a-z pattern below can then recognise word limits.
std::string norm(const std::string& s) { return text::lower(text::remove_accents(s)); }

}  // namespace

TEST(Autocomplete, MunicipalitiesPrefixesThenWordsAtMostTwenty) {
    Form f(lista_municipios());
    f.instalar();

    // Many prefixes: twenty of them, in list order, and nothing else.
    ASSERT_TRUE(f.digitar("sal"));
    std::vector<std::string> esperado;
    // Walks the list in its own order and stops collecting at twenty, so a completion that sorted
    // its matches or passed the limit would fail.
    for (std::string_view e : municipios::MUNICIPIOS_BRASILEIROS)
        if (norm(std::string(e)).starts_with("sal") && esperado.size() < 20) esperado.emplace_back(e);
    EXPECT_EQ(f.itens(), esperado);

    // Few prefixes: they come first, then entries with a word beginning with the
    // text, each group in list order.
    ASSERT_TRUE(f.digitar("grande"));
    std::vector<std::string> prefixos, palavras;
    // A word begins at the start of the name or after anything that is not a letter or digit:
    // "campo grande" matches, a name with "grande" in the middle of a word does not.
    const std::regex palavra("(^|[^a-z0-9])grande");
    for (std::string_view e : municipios::MUNICIPIOS_BRASILEIROS) {
        const std::string n = norm(std::string(e));
        // A name that begins with the text goes into the first group only, even if the pattern
        // would match it too, so none is expected twice.
        if (n.starts_with("grande")) prefixos.emplace_back(e);
        else if (std::regex_search(n, palavra)) palavras.emplace_back(e);
    }
    ASSERT_FALSE(prefixos.empty());
    // More than twenty in total guarantees enough word matches to fill the places the prefixes
    // leave. With 3 prefixes, for example, the slice below takes 17 names, and at least 18 are
    // there.
    ASSERT_GT(prefixos.size() + palavras.size(), 20u);
    esperado = prefixos;
    esperado.insert(esperado.end(), palavras.begin(), palavras.begin() + (20 - prefixos.size()));
    EXPECT_EQ(f.itens(), esperado);

    // A word deep in the name, and the same list with or without accents.
    ASSERT_TRUE(f.digitar("coite"));
    EXPECT_EQ(f.itens(), (std::vector<std::string>{"Coité do Nóia - AL", "Conceição do Coité - BA"}));
    ASSERT_TRUE(f.digitar(QString::fromUtf8("são fé")));
    // Filtering ignores accents and case, but the entry keeps what was typed, here and in the
    // capital version below.
    EXPECT_EQ(f.entry->text(), QString::fromUtf8("são fé"));
    const auto com_acento = f.itens();
    ASSERT_TRUE(f.digitar("SAO FE"));
    EXPECT_EQ(f.entry->text(), "SAO FE");
    EXPECT_EQ(f.itens(), com_acento);
    EXPECT_FALSE(com_acento.empty());
}

TEST(Autocomplete, FiltersAfterTheTypingPauseAndHidesWithoutMatch) {
    Form f({"Barrocas - BA", "Barra - BA"});
    f.instalar();
    // Types directly instead of through digitar(), which would wait past the moment being checked.
    QTest::keyClicks(f.entry, "bar");
    EXPECT_FALSE(f.ac->lista_visivel());  // nothing before the pause
    QTest::qWait(AutoComplete::ATRASO_FILTRO_MS / 2);
    EXPECT_FALSE(f.ac->lista_visivel());
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.ac->lista_visivel(); }, 2000));
    EXPECT_EQ(f.itens().size(), 2u);

    // The entry now reads "barzz", which no option matches, so the open list has to close.
    QTest::keyClicks(f.entry, "zz");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.ac->lista_visivel(); }, 2000));
    f.entry->clear();
    // A key press that leaves the entry empty must not bring up the whole list, even after three
    // times the delay.
    QTest::keyClick(f.entry, Qt::Key_Backspace);
    QTest::qWait(AutoComplete::ATRASO_FILTRO_MS * 3);
    EXPECT_FALSE(f.ac->lista_visivel());
}

TEST(Autocomplete, KeysMoveSelectionAndReturnPicks) {
    Form f({"Serra Dourada - BA", "Serrinha - BA", "Serrolândia - BA"});
    f.instalar();
    QSignalSpy picked(f.ac, &AutoComplete::autoCompleteSelected);
    // All three names match, so the rows are 0 to 2 in the order given.
    ASSERT_TRUE(f.digitar("ser"));

    QTest::keyClick(f.entry, Qt::Key_Up);  // nothing selected: nothing selected after Up
    EXPECT_EQ(f.selecionado(), -1);
    QTest::keyClick(f.entry, Qt::Key_Down);
    EXPECT_EQ(f.selecionado(), 0);
    QTest::keyClick(f.entry, Qt::Key_Down);
    QTest::keyClick(f.entry, Qt::Key_Down);
    // Row 0 plus three presses would be row 3; the selection stops at 2 and does not wrap round to
    // the top.
    QTest::keyClick(f.entry, Qt::Key_Down);  // the last stays selected
    EXPECT_EQ(f.selecionado(), 2);
    QTest::keyClick(f.entry, Qt::Key_Up);
    EXPECT_EQ(f.selecionado(), 1);
    EXPECT_EQ(f.entry->text(), "ser");  // moving does not write the entry
    EXPECT_TRUE(f.ac->lista_visivel());

    QTest::keyClick(f.entry, Qt::Key_Return);
    EXPECT_EQ(f.entry->text(), "Serrinha - BA");
    EXPECT_FALSE(f.ac->lista_visivel());
    // The text is already written here, but the signal waits for the event loop, which
    // picked.wait() runs. A receiver therefore acts only after the key press has been fully
    // handled.
    EXPECT_EQ(picked.count(), 0);  // queued behind the pending events
    ASSERT_TRUE(picked.wait(1000));
    EXPECT_EQ(picked.first().first().toString(), "Serrinha - BA");
    EXPECT_TRUE(f.entry->hasFocus());

    // Return with nothing selected picks the first item.
    ASSERT_TRUE(f.digitar("serr"));
    // The keypad's Enter is a different key code from Return and has to pick as well.
    QTest::keyClick(f.entry, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(f.entry->text(), "Serra Dourada - BA");
}

// Counts the arrow keys that reach the entry's other handlers.
class ArrowCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down) ++count;
        }
        // Returning false lets the event go on, so counting does not change what the entry does
        // with the key.
        return false;
    }
};

TEST(Autocomplete, UpDownPassOnWhileTheListIsHidden) {
    Form f({"Araci - BA"});
    ArrowCounter earlier;
    // Must come before instalar(): Qt calls the filter installed last first, so this one sees only
    // the keys the completion lets through.
    f.entry->installEventFilter(&earlier);  // an earlier handler of the entry
    f.instalar();
    QTest::keyClick(f.entry, Qt::Key_Down);
    QTest::keyClick(f.entry, Qt::Key_Up);
    EXPECT_EQ(earlier.count, 2);
    ASSERT_TRUE(f.digitar("ara"));
    QTest::keyClick(f.entry, Qt::Key_Down);
    QTest::keyClick(f.entry, Qt::Key_Up);
    // The count stays at 2 because the two presses with the list open were consumed by the
    // completion.
    EXPECT_EQ(earlier.count, 2);  // the open list stops them
    f.entry->removeEventFilter(&earlier);
}

TEST(Autocomplete, ClickOnItemPicks) {
    Form f({"Valente - BA", "Valença - BA"});
    f.instalar();
    QSignalSpy picked(f.ac, &AutoComplete::autoCompleteSelected);
    ASSERT_TRUE(f.digitar("val"));
    QListWidget* lista = f.ac->lista();
    const QRect r = lista->visualItemRect(lista->item(1));
    // Item views take their mouse events on the viewport, and visualItemRect() is in viewport
    // coordinates, so the click goes there and lands on the second row.
    QTest::mouseClick(lista->viewport(), Qt::LeftButton, {}, r.center());
    EXPECT_EQ(f.entry->text(), "Valença - BA");
    EXPECT_FALSE(f.ac->lista_visivel());
    ASSERT_TRUE(picked.wait(1000));
    // The mouse press went to the list, yet the typist must be able to carry on in the entry.
    EXPECT_TRUE(f.entry->hasFocus());
}

TEST(Autocomplete, ReturnBelongsToTheCompletion) {
    Form f({"Araci - BA"});
    int return_pressed = 0, atalho = 0;
    QObject::connect(f.entry, &QLineEdit::returnPressed, [&] { ++return_pressed; });
    auto* salvar = new QAction(&f.janela);
    salvar->setShortcut(Qt::Key_Return);
    f.janela.addAction(salvar);
    QObject::connect(salvar, &QAction::triggered, [&] { ++atalho; });
    QTest::keyClick(f.entry, Qt::Key_Return);
    // Either the entry's signal or the window's shortcut may take the key, so the sum is checked.
    // This baseline gives the zeros below a meaning: without it they could come from handlers that
    // never worked.
    ASSERT_EQ(return_pressed + atalho, 1);  // before: Return reaches the earlier handlers
    return_pressed = atalho = 0;

    f.instalar();
    // Text set by the program, not typed, so no list is open when Return arrives.
    f.entry->setText("typed");
    QTest::keyClick(f.entry, Qt::Key_Return);  // list hidden: Return does nothing
    // Lets anything queued by the key run before the counters are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(return_pressed, 0);
    EXPECT_EQ(atalho, 0);
    EXPECT_EQ(f.entry->text(), "typed");
    EXPECT_TRUE(f.entry->hasFocus());
}

TEST(Autocomplete, OptionsFilledLaterAreCompletedFrom) {
    Form f({});
    f.instalar();
    QTest::keyClicks(f.entry, "ara");
    QTest::qWait(AutoComplete::ATRASO_FILTRO_MS * 3);
    EXPECT_FALSE(f.ac->lista_visivel());

    // The options are replaced from another thread, as a background load would do. The lambda
    // holds its own shared pointer, and the join makes sure the new list is complete before typing
    // starts.
    std::thread carga([lista = f.opcoes] { lista->definir({"Araci - BA", "Aracaju - SE"}); });
    carga.join();
    ASSERT_TRUE(f.digitar("ara"));
    EXPECT_EQ(f.itens(), (std::vector<std::string>{"Araci - BA", "Aracaju - SE"}));

    f.opcoes->adicionar("Araçás - BA");  // the list grows as records are saved
    // Typing again runs the filter on the grown list; "Araçás" counts as a match for "ara" just
    // like the two plain names.
    ASSERT_TRUE(f.digitar("ara"));
    EXPECT_EQ(f.itens().size(), 3u);
}

TEST(Autocomplete, ListSitsUnderTheEntryWithinTheWindow) {
    {
        Form f({"Conceição do Coité - BA"}, QRect(40, 20, 120, 26));
        f.instalar();
        ASSERT_TRUE(f.digitar("con"));
        const QRect g = f.ac->lista()->geometry();
        // The list is a child of the window, so its position is in window coordinates: the entry's
        // left edge and its bottom, 20 + 26 = 46.
        EXPECT_EQ(g.topLeft(), QPoint(40, 20 + 26));
        EXPECT_GT(g.width(), 120);  // widened to the item
        EXPECT_LE(g.width(), 600 - 40 - 4);
        EXPECT_EQ(f.ac->lista()->parentWidget(), &f.janela);
    }
    {
        // Near the right edge: cut at the edge less 4 pixels.
        Form f({"Conceição do Coité - BA"}, QRect(450, 20, 100, 26));
        f.instalar();
        ASSERT_TRUE(f.digitar("con"));
        // The window is 600 wide and the entry starts at 450, which leaves 600 - 450 - 4 = 146
        // pixels. The exact match also shows that the item's text wanted more than that.
        EXPECT_EQ(f.ac->lista()->geometry().width(), 600 - 450 - 4);
    }
    {
        // With 80 pixels or less of room the list is not cut (it runs past the edge).
        Form f({"Conceição do Coité - BA"}, QRect(530, 20, 50, 26));
        f.instalar();
        ASSERT_TRUE(f.digitar("con"));
        EXPECT_GT(f.ac->lista()->geometry().right(), 600);
    }
}

TEST(Autocomplete, LeavingTheEntryHidesTheListShortlyAfter) {
    Form f({"Candeal - BA"});
    f.instalar();
    ASSERT_TRUE(f.digitar("can"));
    // Moving the focus only starts the hiding. If the list closed at once, a mouse press on an
    // item would find it gone before the pick.
    f.outro->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.ac->lista_visivel());  // a click on the list still lands
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.ac->lista_visivel(); }, 2000));
}

TEST(Autocomplete, ListGoesWithItsEntry) {
    Form f({"Candeal - BA"});
    f.instalar();
    // The list's parent is the window, not the entry, so Qt's ownership alone would leave it
    // behind. The guarded pointer turns null once the list is really destroyed.
    QPointer<QListWidget> lista = f.ac->lista();
    delete f.entry;
    EXPECT_TRUE(lista.isNull());
}

// The completion is not installed here: the formatting works on a bare entry and runs when the
// focus leaves it.
TEST(EntryHelpers, DateAndHourFormattedOnLeavingTheField) {
    Form f({});
    auto* hora = new QLineEdit(&f.janela);
    hora->setGeometry(10, 100, 100, 26);
    // Children added after the window is shown stay hidden until told otherwise, and a hidden
    // field cannot take the focus.
    hora->show();
    ui::setup_formatacao_data(f.entry);
    ui::setup_formatacao_hora(hora);

    const struct {
        const char* digitado;
        // Covers padding of single digits, six digits read as day, month and two-digit year, a
        // date that cannot exist and is left as typed, and an empty field that stays empty.
        const char* esperado;
    } datas[] = {{"1/2/2025", "01/02/2025"}, {"010225", "01/02/2025"}, {"32/13", "32/13"}, {"", ""}};
    for (const auto& c : datas) {
        f.entry->setFocus();
        QCoreApplication::processEvents();
        // Set while the field has the focus, so that moving to the other entry is what triggers
        // the formatting.
        f.entry->setText(c.digitado);
        f.outro->setFocus();
        QCoreApplication::processEvents();
        EXPECT_EQ(f.entry->text().toStdString(), c.esperado) << c.digitado;
    }

    hora->setFocus();
    QTest::keyClicks(hora, "915");
    f.outro->setFocus();
    QCoreApplication::processEvents();
    // With three digits the last two are the minutes, and the hour 9 is padded to 09.
    EXPECT_EQ(hora->text(), "09:15");
    hora->setText("--");
    ui::formatar_hora_inteligente(hora);  // no digits: left alone
    EXPECT_EQ(hora->text(), "--");
}

TEST(EntryHelpers, PlusAndMinusStepTheTrailingNumber) {
    Form f({});
    // The returned function takes the same step without a key press; it is called directly below
    // with +1.
    const auto passo = ui::setup_increment_decrement(f.entry);
    // The number keeps its width and its prefix: 09 goes up to 10, then two steps down give 08,
    // not 8.
    f.entry->setText("C09");
    QTest::keyClick(f.entry, Qt::Key_Plus);
    EXPECT_EQ(f.entry->text(), "C10");  // the sign does not land in the field
    QTest::keyClick(f.entry, Qt::Key_Minus, Qt::KeypadModifier);
    QTest::keyClick(f.entry, Qt::Key_Minus, Qt::KeypadModifier);
    EXPECT_EQ(f.entry->text(), "C08");
    passo(+1);
    EXPECT_EQ(f.entry->text(), "C09");

    f.entry->setText("LOTE");
    QTest::keyClick(f.entry, Qt::Key_Minus);  // nothing to step: the key types as usual
    EXPECT_EQ(f.entry->text(), "LOTE-");
}
