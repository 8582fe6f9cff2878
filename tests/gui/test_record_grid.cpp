// The record grid of the real main window over fixture record files on the
// offscreen platform: the newest rows first with their ids, cells and tags, the
// searches, the city mode, the GTA filter, the selection kept across filters,
// the species switch, rows read back by id, temporary rows resolved to the
// records written through the store, and the cache that turns a keystroke into
// filtering in memory.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "gui/wait_support.hpp"
#include "gui/window_fixture.hpp"
#include "store/database.hpp"
#include "store/records/grid_rows.hpp"
#include "store/scale/db_balanca.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/window/ui_data_operations.hpp"
#include "ui/window/ui_ops_splash.hpp"

using namespace test_support;
using namespace ui;
namespace fs = std::filesystem;

namespace {

const std::string BOV = "CONTROLE_RASTREABILIDADE_BOVINO.csv";
const std::string SUI = "CONTROLE_RASTREABILIDADE_SUINO.csv";
const std::string GER = "CONTROLE_RASTREABILIDADE_CURRAL.csv";
// The scale's rows have their own set of columns, which is why write_fixture builds this file
// apart from the other three.
const std::string BAL = "BALANCA_SESSION_CACHE.csv";

// Rows count from 0 in file order, so id(BOV, 7) is the last of the eight cattle records.
std::string id(const std::string& file, int row) { return file + "|" + std::to_string(row); }

// A record in COLUNAS_CSV order.
struct Lote {
    // These seven are given by each fixture record; the fields after them have defaults, so a
    // short record such as the ones for 2600 equal lots can stop at the total.
    std::string hora, curral, ferro, especie, machos, femeas, total;
    std::string municipio = {}, destino = {}, origem = {}, gta = {}, marca = {};
    std::string curral_m = {}, curral_f = {};
};

// The cells are matched to the columns by position alone, so a column added to or moved in
// COLUNAS_CSV has to be followed here. Farm, date and timestamp are the same for all records.
TextTable::Row record_cells(const Lote& l) {
    return {l.hora,   l.curral,   l.ferro,  l.especie, l.machos,     l.femeas,   l.total,
            l.municipio, "FAZENDA BOA VISTA", l.destino, l.origem, "10/05/2025", l.gta, "",
            l.curral_m, l.curral_f, "", l.marca, "2025-05-10 08:00:00"};
}

// Writes the whole file from the list given; to add a record to a file, a test passes the old ones
// again, as the cache test does with the global file.
void write_records(const fs::path& path, const std::vector<Lote>& lotes) {
    TextTable t(database::COLUNAS_CSV());
    for (const auto& l : lotes) t.add_row(record_cells(l));
    ASSERT_TRUE(database::safe_to_csv(t, path).ok);
}

// The day's cattle, pigs, one record without a species and one scale row.
const std::vector<Lote> kBovinos = {
    {"07:10", "3", "10", "Bovino", "5", "", "5", "SERRINHA", "FRIGO SUL", "JOSE ALVES", "BA-1001"},
    {"07:20", "4", "010", "Bovino", "3", "2", "5", "SERRINHA", "FRIGO SUL", "ANA LIMA", ""},
    {"07:30", "M:07 F:05", "120", "Bovino", "6", "4", "10", "BARROCAS", "FRIGO SUL", "JOAO REIS", "0"},
    {"07:40", "6", "12", "Bovino", "8", "", "8", "BARROCAS", "FRIGO NORTE", "PEDRO SA", "BA-2002"},
    {"07:50", "7", "100", "Bovino", "2", "2", "4", "TEOFILANDIA", "FRIGO NORTE", "LUIS COSTA", "BA-3003"},
    {"08:00", "8", "A1", "Bovino", "", "9", "9", "SERRINHA", "FRIGO SUL", "MARIA DIAS", ""},
    {"08:10", "9", "2", "Bovino", "4", "", "4", "SERRINHA", "FRIGO SUL", "CARLOS MOTA", "BA-4004"},
    {"08:20", "5", "1B", "Bovino", "1", "1", "2", "SERRINHA", "FRIGO SUL", "RITA NUNES", ""},
};
// The first pig record has its 40 animals in the total and no counts by sex, to test rows where
// the total cannot be derived. The marks "VERDE" and "AZUL CLARO" give the grid its row colours.
const std::vector<Lote> kSuinos = {
    {"09:00", "20", "300", "Suíno", "", "", "40", "ARACI", "FRIGO SUL", "GRANJA UNIAO", "BA-5005", "VERDE"},
    {"09:10", "21", "301", "Suíno", "10", "5", "15", "ARACI", "FRIGO SUL", "GRANJA UNIAO", "", "AZUL CLARO"},
};
const std::vector<Lote> kGeral = {{"10:00", "30", "55", "", "2", "", "2", "ARACI", "", "", ""}};

// Tests call write_fixture before open_window, so that the first load finds the files. After that
// they either drive the window's own functions or send mouse events, and compare the model, the
// window's maps and the selection.
class RecordGridTest : public gui_test::JanelaFixture {
protected:
    fs::path app() const { return env.app_dir(); }

    // Writes 8 cattle, 2 pig, 1 global and 1 scale record: the 12 rows that several tests count
    // on. A record added here changes those numbers.
    void write_fixture() {
        write_records(app() / BOV, kBovinos);
        write_records(app() / SUI, kSuinos);
        write_records(app() / GER, kGeral);
        TextTable scale(db_balanca::COLUNAS_BALANCA());
        scale.add_named_row(TextTable::NamedCells{
            {"DATA", "10/05/2025"}, {"HORA", "10:30:00"}, {"FERRO", "77"}, {"ESPÉCIE", "Bovino"}, {"TOTAL", "12"}});
        ASSERT_TRUE(database::safe_to_csv(scale, app() / BAL).ok);
        // Brands are given both as text and as a number, 120, and one city carries a state suffix
        // that the grid drops, showing BARROCAS. Brands in neither list, such as 55, 77, 100, 300
        // and 301, come out under NAO MAPEADO.
        write_file(app() / "ferros_cidade.json",
                   R"([{"cidade": "SERRINHA", "ferros": ["10", "010", "2", "A1", "1B"]},)"
                   R"( {"cidade": "Barrocas - BA", "ferros": ["12", 120]}])");
    }

    void open_window() { criar(); }
    // Used by the tests that click, measure widths or look at pixels; the others read the model
    // straight after opening.
    void wait_for_reveal() { esperar_revelacao(); }

    RecordGrid* grid() { return w->treeview_dados.data(); }
    RecordGridModel* model() { return grid()->grid_model(); }
    std::vector<std::string> iids() { return model()->iids(); }
    // Throws for an unknown id, because a function returning a reference cannot use ASSERT. The
    // message names the id that was missing.
    const GridRow& row(const std::string& iid) {
        const GridRow* r = model()->find(iid);
        if (!r) throw std::runtime_error("sem linha " + iid);
        return *r;
    }
    std::string cell(const std::string& iid, grid_rows::Cell c) { return row(iid).values.at(c); }

    // Passes the terms directly to the load and leaves the search boxes alone, whereas search()
    // types them into the boxes and goes through the filter as a user would.
    void show_all(const std::string& ferro = "", const std::string& curral = "") {
        w->especie_filtro_var.set("Todas");
        carregar_dados_treeview(*w, ferro, curral);
    }
    // Sets both boxes on each call, so no term of an earlier search stays active by accident.
    void search(const std::string& ferro, const std::string& curral = "") {
        w->entrada_busca_ferro->setText(QString::fromStdString(ferro));
        w->entrada_busca_curral->setText(QString::fromStdString(curral));
        filtrar_treeview(*w);
    }

    // Scrolls before it asks for the rectangle, since the position on screen depends on the scroll
    // offset. An id that is not listed ends the helper here, before a click at a meaningless
    // place.
    void click(const std::string& iid, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        const int r = model()->row_of(iid);
        ASSERT_GE(r, 0) << iid;
        grid()->scrollTo(model()->index(r, 0));
        const QRect rect = grid()->visualRect(model()->index(r, 2));
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, mods, rect.center());
    }
    bool shows(const std::string& column) {
        const auto cols = grid()->displayed_columns();
        return std::find(cols.begin(), cols.end(), column) != cols.end();
    }
    // Returned as a set, so it can be compared with persistent_selection whatever the order in
    // which rows were selected.
    std::set<std::string> selected() {
        auto s = grid()->selected_iids();
        return {s.begin(), s.end()};
    }
};

}  // namespace

// ---- loading ----

TEST_F(RecordGridTest, ShowsTheNewestRowsFirstWithTheirIdsCellsAndTags) {
    // Follows one set of files through three views: the cattle filter of the first load, all
    // species, and the pig filter, checking what each view does to the cells, the tags and the two
    // maps keyed by row id.
    write_fixture();
    open_window();
    // The first load ran with the form's species (cattle): the scale row is cattle too.
    EXPECT_EQ(w->especie_filtro_var.get(), "Bovino");
    EXPECT_EQ(iids(), (std::vector<std::string>{id(BAL, 0), id(BOV, 7), id(BOV, 6), id(BOV, 5), id(BOV, 4),
                                                id(BOV, 3), id(BOV, 2), id(BOV, 1), id(BOV, 0)}));
    EXPECT_FALSE(shows("MARCA"));

    show_all();
    EXPECT_EQ(iids(), (std::vector<std::string>{id(BAL, 0), id(GER, 0), id(SUI, 1), id(SUI, 0), id(BOV, 7),
                                                id(BOV, 6), id(BOV, 5), id(BOV, 4), id(BOV, 3), id(BOV, 2),
                                                id(BOV, 1), id(BOV, 0)}));
    // With all species listed the MARCA column is shown too; it was absent under the cattle
    // filter.
    EXPECT_EQ(grid()->displayed_columns(), config::COLUNAS_EXIBICAO());
    EXPECT_EQ(w->_tree_page_index, 0);
    EXPECT_EQ(w->lbl_tree_limit->text(), "");

    // A mixed lot without a corral search: both corrals, both counts; a GTA "0" shows empty.
    EXPECT_EQ(row(id(BOV, 2)).values, (std::vector<std::string>{"07:30", "M:7/F:5", "120", "", "6", "4", "10",
                                                                "BARROCAS", "FRIGO SUL", "JOAO REIS", ""}));
    // The map tells which corral column a shown row stands for. A mixed lot without a corral
    // search stands for both sides, so it has no single column.
    EXPECT_EQ(w->_row_curral_target_by_iid.at(id(BOV, 2)), std::nullopt);
    EXPECT_EQ(w->_row_curral_target_by_iid.at(id(BOV, 0)), std::optional<std::string>("CURRAL"));
    // Rows that carry their animals in "TOTAL" alone (pig lift, scale) show that total.
    EXPECT_EQ(cell(id(BAL, 0), grid_rows::C_TOTAL), "12");
    EXPECT_EQ(cell(id(SUI, 0), grid_rows::C_TOTAL), "40");
    // QUANTIDADE repeats the total, here 12, although the scale row has neither males nor females.
    EXPECT_EQ(w->_row_cache_by_iid.at(id(BAL, 0)),
              (Record{{"FERRO", "77"}, {"MACHOS", ""}, {"FÊMEAS", ""}, {"TOTAL", "12"}, {"QUANTIDADE", "12"}}));
    // Colour of the mark, then even/odd from the first row on.
    EXPECT_EQ(row(id(BAL, 0)).tags, (std::vector<std::string>{"even"}));
    // The scale row is row 0, the global record row 1, so this one is row 2 and even, and the next
    // is row 3 and odd. From the mark "AZUL CLARO" the tag AZUL is taken.
    EXPECT_EQ(row(id(SUI, 1)).tags, (std::vector<std::string>{"AZUL", "even"}));
    EXPECT_EQ(row(id(SUI, 0)).tags, (std::vector<std::string>{"VERDE", "odd"}));
    // The row number is looked up by id, so the colour check does not depend on the position of
    // the pig record in the list.
    const int verde = model()->row_of(id(SUI, 0));
    EXPECT_EQ(model()->data(model()->index(verde, 0), Qt::BackgroundRole).value<QColor>(), QColor("#C1E1C1"));

    // The pig filter shows "MARCA"; the row cache still covers every row of the table.
    w->especie_filtro_var.set("Suíno");
    carregar_dados_treeview(*w);
    EXPECT_EQ(iids(), (std::vector<std::string>{id(SUI, 1), id(SUI, 0)}));
    EXPECT_TRUE(shows("MARCA"));
    EXPECT_EQ(w->_row_cache_by_iid.size(), 12u);
    EXPECT_EQ(w->_row_cache_by_iid.at(id(BOV, 2)).at("TOTAL"), "10");
    // Unlike the row cache with its 12 entries, the map of corral columns covers just the 2 rows
    // now listed.
    EXPECT_EQ(w->_row_curral_target_by_iid.size(), 2u);
}

// Runs without write_fixture: both layouts, with and without search terms, have to give zero rows,
// and in city mode no header row either.
TEST_F(RecordGridTest, WithoutRecordFilesTheGridIsEmpty) {
    open_window();
    for (bool city : {false, true}) {
        w->_table_city_mode = city;
        // Searching an empty table goes through the filters as well, before the plain load that
        // follows.
        show_all("10", "5");
        EXPECT_EQ(model()->size(), 0);
        show_all();
        EXPECT_EQ(model()->size(), 0);
    }
}

// Each case searches anew over the same 12 records and compares the full list of ids, so both
// missing and surplus rows are noticed.
TEST_F(RecordGridTest, BrandCorralAndGtaSearches) {
    write_fixture();
    open_window();
    w->especie_filtro_var.set("Todas");
    // "1" finds the brands that begin with it, 1B, 100, 12, 120 and 10, but not 010 or A1. "g
    // 2002" searches the G.T.A., here BA-2002. In the corral box, 5 finds the plain corral 5 and
    // the mixed "M:07 F:05", while letters search the city, where a part such as "barro" is
    // enough. Both boxes together narrow the result.
    struct Case {
        const char* ferro;
        const char* curral;
        std::vector<std::string> expected;
    } cases[] = {
        {"10", "", {id(BOV, 1), id(BOV, 0)}},  // "10" and "010", not "100"
        {"1", "", {id(BOV, 7), id(BOV, 4), id(BOV, 3), id(BOV, 2), id(BOV, 0)}},
        {"12", "", {id(BOV, 3), id(BOV, 2)}},
        {"g 2002", "", {id(BOV, 3)}},
        {"", "5", {id(BOV, 7), id(BOV, 2)}},
        {"", "barrocas", {id(BOV, 3), id(BOV, 2)}},
        {"", "MAPEADO", {id(BAL, 0), id(GER, 0), id(SUI, 1), id(SUI, 0), id(BOV, 4)}},
        {"12", "barro", {id(BOV, 3), id(BOV, 2)}},
    };
    for (const auto& c : cases) {
        search(c.ferro, c.curral);
        EXPECT_EQ(iids(), c.expected) << c.ferro << " / " << c.curral;
        // The map is rebuilt with each load, so it has one entry per listed row and none left from
        // the case before.
        EXPECT_EQ(w->_row_curral_target_by_iid.size(), c.expected.size());
    }
    // Through the corral search 5 the mixed lot shows its females alone.
    search("", "5");
    EXPECT_EQ(cell(id(BOV, 2), grid_rows::C_CURRAL), "5");
    EXPECT_EQ(cell(id(BOV, 2), grid_rows::C_MACHOS), "");
    // The lot has 6 males and 4 females. Seen through corral 5, which is its female side, the
    // total is 4 and not 10.
    EXPECT_EQ(cell(id(BOV, 2), grid_rows::C_TOTAL), "4");
    // Now that one side is chosen, the row stands for the female corral column; without the search
    // the entry was empty.
    EXPECT_EQ(w->_row_curral_target_by_iid.at(id(BOV, 2)), std::optional<std::string>("CURRAL_FEMEAS"));
    // The cached counts follow the side shown, so totals computed from this cache agree with the
    // cells.
    EXPECT_EQ(w->_row_cache_by_iid.at(id(BOV, 2)),
              (Record{{"FERRO", "120"}, {"MACHOS", ""}, {"FÊMEAS", "4"}, {"TOTAL", "4"}, {"QUANTIDADE", "4"}}));
}

// Brands are ordered by number first and then those with letters: 2, 010, 10, 1B, A1 in SERRINHA.
// The brands 010 and 10 are equal as numbers, and the later record, row 1, comes before row 0.
TEST_F(RecordGridTest, CityModeListsHeaderRowsInTextOrderWithBrandsOrdered) {
    write_fixture();
    open_window();
    w->especie_filtro_var.set("Todas");
    toggle_cidades_tabela(*w);
    EXPECT_EQ(w->btn_toggle_cidades_tabela->text(), "CIDADES");
    // 12 records and 3 headers. A header's id is "city|" and the city's name, so it cannot be
    // taken for the id of a stored record, which begins with a file name.
    EXPECT_EQ(iids(), (std::vector<std::string>{"city|BARROCAS", id(BOV, 3), id(BOV, 2), "city|NAO MAPEADO",
                                                id(GER, 0), id(BAL, 0), id(BOV, 4), id(SUI, 0), id(SUI, 1),
                                                "city|SERRINHA", id(BOV, 6), id(BOV, 1), id(BOV, 0), id(BOV, 7),
                                                id(BOV, 5)}));
    const GridRow& header = row("city|SERRINHA");
    EXPECT_EQ(header.tags, (std::vector<std::string>{"city_header"}));
    EXPECT_EQ(header.values, (std::vector<std::string>{"", "", "", "", "", "", "", "SERRINHA", "", "", ""}));
    // Checked with ASSERT because the style is a pointer that is used right below.
    const TagStyle* style = model()->tag_style("city_header");
    ASSERT_TRUE(style);
    EXPECT_EQ(*style->background, QColor("#2c3e50"));
    EXPECT_EQ(*style->foreground, QColor("white"));
    // Parity runs over record rows only, across the cities.
    EXPECT_EQ(row(id(BOV, 3)).tags.back(), "even");
    EXPECT_EQ(row(id(BOV, 2)).tags.back(), "odd");
    // BARROCAS has two records, even and odd. The header between them and this row is not counted,
    // so the global record is even again.
    EXPECT_EQ(row(id(GER, 0)).tags.back(), "even");

    // A search keeps the grouping; a city with one row still has its header.
    search("", "7");
    // Corral 7 is the male side of the mixed lot in BARROCAS and the plain corral of brand 100,
    // which belongs to no city.
    EXPECT_EQ(iids(), (std::vector<std::string>{"city|BARROCAS", id(BOV, 2), "city|NAO MAPEADO", id(BOV, 4)}));
    // Leaving the city mode keeps the search for corral 7: the same two records remain, without
    // headers and with the later one first.
    toggle_cidades_tabela(*w);
    EXPECT_EQ(iids(), (std::vector<std::string>{id(BOV, 4), id(BOV, 2)}));
}

// Each call moves the filter on by one state: without a G.T.A., with one, and back to all. The two
// partial lists have 6 rows each and together make up the 12 records.
TEST_F(RecordGridTest, GtaFilterCyclesThroughItsStates) {
    write_fixture();
    open_window();
    w->especie_filtro_var.set("Todas");
    // Includes the scale row, whose table row was written without a G.T.A.
    const std::vector<std::string> sem = {id(BAL, 0), id(GER, 0), id(SUI, 1), id(BOV, 7), id(BOV, 5), id(BOV, 1)};
    // A GTA stored as "0" counts as present although its cell is empty.
    const std::vector<std::string> com = {id(SUI, 0), id(BOV, 6), id(BOV, 4), id(BOV, 3), id(BOV, 2), id(BOV, 0)};
    struct Step {
        const char* mode;
        std::size_t rows;
    } steps[] = {{"SEM GTA", sem.size()}, {"COM GTA", com.size()}, {"TODOS", 12}};
    for (const auto& s : steps) {
        toggle_filtro_sem_gta(*w);
        EXPECT_EQ(w->gta_filter_mode, s.mode);
        // The drop-down has to follow the mode when it is changed by the function and not by the
        // user.
        EXPECT_EQ(w->gta_filter_menu->currentText().toStdString(), s.mode);
        EXPECT_EQ(static_cast<std::size_t>(model()->size()), s.rows) << s.mode;
        if (std::string(s.mode) == "SEM GTA") {
            EXPECT_EQ(iids(), sem);
        } else if (std::string(s.mode) == "COM GTA") {
            EXPECT_EQ(iids(), com);
        }
    }
}

// ---- selection ----

TEST_F(RecordGridTest, MultiSelectionTogglesAndSurvivesAFilterChange) {
    write_fixture();
    open_window();
    // The clicks below need the window on screen, where the rows have real positions.
    wait_for_reveal();
    w->especie_filtro_var.set("Todas");
    filtrar_treeview(*w);
    w->check_selecao_facil_var.set(true);

    // Plain clicks toggle rows in and out without Ctrl.
    click(id(BOV, 0));
    click(id(BOV, 3));
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));
    // persistent_selection is the window's own record of the chosen rows and selected() is what
    // the grid highlights. While no filter hides a row, the two must agree.
    EXPECT_EQ(selected(), w->persistent_selection);
    click(id(BOV, 0));
    // A second click on a selected row takes it out, and a third puts it back.
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 3)}));
    click(id(BOV, 0));
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));

    // A Ctrl+click unselects through the toolkit; the row comes back at once.
    click(id(BOV, 3), Qt::ControlModifier);
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));

    // A filter hides one of them; clearing it selects both again.
    search("12");
    // The search for 12 lists brands 12 and 120, so row 3 stays highlighted while row 0 is hidden.
    // Row 0 remains in persistent_selection, from which the cleared search restores it.
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 3)}));
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));
    search("");
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));

    // City headers are never selected, whatever selects them.
    toggle_cidades_tabela(*w);
    click("city|SERRINHA");
    // The click on the header also leaves the rows selected before as they were.
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));
    grid()->add_to_selection({"city|BARROCAS", id(BOV, 2)});
    // Of the two ids passed, the record is added and the header is left out, in the grid as well
    // as in persistent_selection.
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 0), id(BOV, 2), id(BOV, 3)}));
    EXPECT_FALSE(w->persistent_selection.contains("city|BARROCAS"));
}

// Without the multi-selection mode a click replaces the selection, but just among the rows on
// display; a row hidden by the filter cannot be seen by the user and so is not dropped.
TEST_F(RecordGridTest, NormalSelectionKeepsRowsAFilterHides) {
    write_fixture();
    open_window();
    wait_for_reveal();
    w->especie_filtro_var.set("Todas");
    filtrar_treeview(*w);
    grid()->select_iids({id(BOV, 0), id(BOV, 3)});
    // A selection made by the program is recorded in persistent_selection in the same way as one
    // made with the mouse.
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 0), id(BOV, 3)}));

    search("12");
    click(id(BOV, 2));  // a plain click replaces the selection of the rows shown
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 2)}));
    // Row 3 was listed and is replaced by row 2. Row 0 was hidden by the search for 12 and
    // survives.
    EXPECT_EQ(w->persistent_selection, (std::set<std::string>{id(BOV, 0), id(BOV, 2)}));
    search("");
    EXPECT_EQ(selected(), (std::set<std::string>{id(BOV, 0), id(BOV, 2)}));
}

// ---- rows read back ----

TEST_F(RecordGridTest, ReadsAStoredRowBackByItsId) {
    write_fixture();
    open_window();
    // Ids in the forms that must be understood: a decimal index "3,0", blanks and lower case
    // around the file name, and a bare "0" that means the global file. Index 8 has a valid path
    // but lies past the eight records, so no row is read. An unknown file, or a name with folders
    // in it, gives an index without a path, and a city header gives neither.
    struct Case {
        const char* iid;
        std::optional<fs::path> path;
        std::optional<long long> index;
        const char* ferro;  // the row read, "" for none
    } cases[] = {
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|3", app() / BOV, 3, "12"},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|3,0", app() / BOV, 3, "12"},
        {" controle_rastreabilidade_suino.csv|1 ", app() / SUI, 1, "301"},
        {"0", app() / GER, 0, "55"},
        {"CONTROLE_RASTREABILIDADE_BOVINO.csv|8", app() / BOV, 8, ""},
        {"NADA.csv|2", std::nullopt, 2, ""},
        {"../DADOS/CONTROLE_RASTREABILIDADE_BOVINO.csv|1", std::nullopt, 1, ""},
        {"city|SERRINHA", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const ResolvedRow r = _resolve_item_path_and_idx(*w, c.iid);
        EXPECT_EQ(r.path, c.path) << c.iid;
        EXPECT_EQ(r.index, c.index) << c.iid;
        // Reads only when both parts were resolved; dereferencing a missing path or index would be
        // undefined.
        const auto read = r.path && r.index ? _read_csv_row_by_index(*w, *r.path, *r.index) : std::nullopt;
        EXPECT_EQ(read ? record_get(*read, "FERRO") : "", c.ferro) << c.iid;
    }
    const auto fourth = _read_csv_row_by_index(*w, app() / BOV, 3);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(record_get(*fourth, "HORA"), "07:40");
    EXPECT_EQ(record_get(*fourth, "G.T.A."), "BA-2002");
    EXPECT_EQ(_resolve_item_path_and_idx(*w, "  ").iid, std::nullopt);
    // A negative index gives no row instead of counting from the end.
    EXPECT_FALSE(_read_csv_row_by_index(*w, app() / BOV, -1));

    // The table cache follows the file's time.
    const auto table = _get_df_cached_for_path(*w, app() / BOV);
    ASSERT_TRUE(table);
    // Equal pointers show that the second request was answered from the cache and the file was not
    // parsed again.
    EXPECT_EQ(_get_df_cached_for_path(*w, app() / BOV), table);
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "999"}, {"ESPÉCIE", "Bovino"}}).ok);
    // The save can fall within the resolution of the file's clock and leave an equal time. Moving
    // it forward by 2 seconds makes the change certain to be noticed.
    fs::last_write_time(app() / BOV, fs::last_write_time(app() / BOV) + std::chrono::seconds(2));
    const auto fresh = _get_df_cached_for_path(*w, app() / BOV);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, table);
    // The 8 fixture records and the one just saved.
    EXPECT_EQ(fresh->row_count(), kBovinos.size() + 1);
    EXPECT_FALSE(_get_df_cached_for_path(*w, ""));
    EXPECT_FALSE(_get_df_cached_for_path(*w, app() / "NADA.csv"));
}

// A lot typed into the form appears in the grid under a temporary id before it is stored. The test
// goes through its life: unresolved, a pending request to edit, the record written by the store,
// the edit opened, and the reload that replaces the row.
TEST_F(RecordGridTest, TemporaryRowResolvesToTheRecordWrittenThroughTheStore) {
    write_fixture();
    open_window();
    // The cells in the order of the grid's columns. The species is not among them and is kept
    // aside in _temp_row_meta.
    const std::vector<std::string> shown = {"11:11", "M:3 F:4", "4321", "", "3", "2", "5", "ARACI", "", "", "BA-7007"};
    const std::string temp = adicionar_linha_temporaria(*w, shown, {}, true);
    EXPECT_TRUE(temp.starts_with("temp|"));
    EXPECT_TRUE(temp.ends_with("|1"));
    EXPECT_EQ(iids().front(), temp);
    EXPECT_EQ(w->_temp_row_meta.at(temp).especie, "Bovino");

    // Not written yet: nothing to open.
    EXPECT_EQ(_resolve_real_iid_from_temp(*w, temp), std::nullopt);
    // As long as no record is found, the id comes back unchanged and without a path, so callers
    // can tell a waiting row from an invalid id.
    EXPECT_EQ(_resolve_item_path_and_idx(*w, temp).iid, std::optional<std::string>(temp));
    EXPECT_EQ(_resolve_item_path_and_idx(*w, temp).path, std::nullopt);

    // Asking to edit it twice within 120 ms leaves one pending attempt.
    _schedule_open_edit_for_temp(*w, temp);
    const TimerId first = w->_temp_edit_after_ids.at(temp);
    _schedule_open_edit_for_temp(*w, temp);
    // The second request cancels the timer of the first and takes its place in the map, so a
    // double click does not open the record twice.
    EXPECT_FALSE(w->timers.pending(first));
    EXPECT_EQ(w->_temp_edit_after_ids.size(), 1u);

    // A twin lot of another hour first, then the record itself, written by the store.
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"HORA", "06:00"}, {"CURRAL", "M:3 F:4"}, {"FERRO", "4321"},
                                                      {"ESPÉCIE", "Bovino"}, {"MACHOS", "3"}, {"FÊMEAS", "2"},
                                                      {"TOTAL", "5"}, {"G.T.A.", "BA-7007"}})
                    .ok);
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"HORA", "11:11"}, {"CURRAL", "M:3 F:4"}, {"FERRO", "4321"},
                                                      {"ESPÉCIE", "Bovino"}, {"MACHOS", "3"}, {"FÊMEAS", "2"},
                                                      {"TOTAL", "5"}, {"G.T.A.", "BA-7007"}})
                    .ok);
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"HORA", "12:00"}, {"FERRO", "4321"}, {"ESPÉCIE", "Bovino"},
                                                      {"MACHOS", "3"}, {"FÊMEAS", "9"}})
                    .ok);
    // The saves became rows 8, 9 and 10. Row 8 differs in the hour, 06:00, and row 10 in the
    // females, 9 instead of 2, so neither the first nor the last record of brand 4321 is the right
    // one; row 9 is.
    EXPECT_EQ(_resolve_real_iid_from_temp(*w, temp), std::optional<std::string>(id(BOV, 9)));
    const ResolvedRow r = _resolve_item_path_and_idx(*w, temp);
    EXPECT_EQ(r.path, std::optional<fs::path>(app() / BOV));
    EXPECT_EQ(r.index, 9);
    // The temporary id is exchanged for the stored one as soon as the record can be found, even
    // though the grid still lists the old id.
    EXPECT_EQ(r.iid, std::optional<std::string>(id(BOV, 9)));

    // The pending edit finds it and marks the temporary row as the one being edited.
    QTRY_COMPARE_WITH_TIMEOUT(w->_editing_temp_iid, std::optional<std::string>(temp), 15000);
    // The entry is removed once the edit has opened, so no further attempt is waiting.
    EXPECT_TRUE(w->_temp_edit_after_ids.empty());

    // After a reload the temporary row is the stored row.
    filtrar_treeview(*w);
    EXPECT_FALSE(model()->exists(temp));
    // Second place, although 12:00 is later than the scale row's 10:30: the list goes by file and
    // then by row from the last to the first, and the hour does not decide it.
    EXPECT_EQ(iids()[1], id(BOV, 10));
    EXPECT_EQ(row(id(BOV, 9)).values[grid_rows::C_HORA], "11:11");
}

// The search for a temporary row's record looks at the end of the file and not through all of it,
// so its cost does not grow with the file.
TEST_F(RecordGridTest, TemporaryRowOlderThanTheLastRowsOfItsFileNeverResolves) {
    // 2600 equal records, of which just the first and the last get a brand of their own, so each
    // of the two searches has a single possible match.
    std::vector<Lote> many(2600, Lote{"08:00", "1", "500", "Bovino", "1", "", "1"});
    many.front().ferro = "777";
    many.back().hora = "09:00";
    many.back().ferro = "778";
    write_records(app() / BOV, many);
    open_window();
    auto temp_for = [&](const char* ferro, const char* hora) {
        return adicionar_linha_temporaria(*w, {hora, "1", ferro, "", "1", "", "1", "", "", "", ""}, {}, true);
    };
    // Row 0 matches in brand and hour, so the missing result comes from its distance to the end of
    // the file alone. The same search succeeds for row 2599.
    EXPECT_EQ(_resolve_real_iid_from_temp(*w, temp_for("777", "08:00")), std::nullopt);
    EXPECT_EQ(_resolve_real_iid_from_temp(*w, temp_for("778", "09:00")), std::optional<std::string>(id(BOV, 2599)));
}

// ---- the cache ----

TEST_F(RecordGridTest, KeystrokesFilterInMemoryUntilARecordFileChanges) {
    write_fixture();
    open_window();
    w->especie_filtro_var.set("Todas");
    filtrar_treeview(*w);
    // The cache is compared by identity below: the same pointer after a search means that no file
    // was read again.
    const auto cached = w->_tree_df_cache;
    ASSERT_TRUE(cached);
    // The terms grow, shrink and change, so the filter has to work on the whole cached table each
    // time and not on the result of the previous search.
    for (const char* term : {"1", "12", "120", "12", "", "g", "A"}) {
        search(term);
        EXPECT_EQ(w->_tree_df_cache, cached) << term;
    }

    // A new record in a species file, then one in the global file: both reach the grid.
    ASSERT_TRUE(database::salvar_registro_rapido(Json{{"FERRO", "888"}, {"ESPÉCIE", "Suíno"}}).ok);
    search("");
    // The write changed a record file, so the next search has to build a new table; keeping the
    // old pointer would hide the new record.
    EXPECT_NE(w->_tree_df_cache, cached);
    EXPECT_TRUE(model()->exists(id(SUI, 2)));
    const auto after_pig = w->_tree_df_cache;
    // Rewrites the file directly instead of saving a record through the store, so the change can
    // be noticed just from the file itself.
    write_records(app() / GER, {kGeral[0], Lote{"10:05", "31", "56", "", "1", "", "1"}});
    search("");
    EXPECT_NE(w->_tree_df_cache, after_pig);
    EXPECT_EQ(iids()[1], id(GER, 1));

    // Dropping the cache (the save path does it per queued save) re-reads at the next load.
    _invalidate_tree_df_cache(*w);
    EXPECT_FALSE(w->_tree_df_cache);
    // The key goes with the table; a key left behind could make the next load believe that its
    // data is still current.
    EXPECT_FALSE(w->_tree_df_cache_key);
    search("");
    EXPECT_TRUE(w->_tree_df_cache);
    // 12 fixture records, one more pig record and one more global record.
    EXPECT_EQ(model()->size(), 14);
}

// ---- the species switch ----

// The pig mark's column comes and goes with the species: the width it held
// goes back to the other columns, with no empty strip at the grid's right.
TEST_F(RecordGridTest, TheMarkColumnsWidthIsHandedBackWhenItHides) {
    write_fixture();
    open_window();
    wait_for_reveal();
    // Adds up the displayed columns only, so the hidden mark column does not count with the width
    // it had before.
    auto soma_visivel = [&] {
        int soma = 0;
        for (const auto& c : grid()->displayed_columns()) soma += grid()->column_width(c);
        return soma;
    };
    // A maximized window would not take the size set in the next line.
    w->janela_principal->showNormal();
    w->janela_principal->resize(1920, 1080);
    // Lets the layout settle, as the viewport's width is read next and serves as the measure for
    // both species.
    QTest::qWait(100);
    const int largura = grid()->viewport()->width();
    on_especie_change(*w, "Suíno");
    ASSERT_TRUE(shows("MARCA"));
    // With the mark column present the others have to give way, so that the sum still equals the
    // viewport's width.
    EXPECT_EQ(soma_visivel(), largura);
    on_especie_change(*w, "Bovino");
    ASSERT_FALSE(shows("MARCA"));
    EXPECT_EQ(soma_visivel(), largura) << "an empty strip of " << largura - soma_visivel() << " px";
}

// The GTA filter's list is drawn dark on white, although its button is white
// on blue: every entry can be read, not only the highlighted one.
TEST_F(RecordGridTest, TheGtaFiltersListIsReadable) {
    open_window();
    wait_for_reveal();
    QComboBox* filtro = w->gta_filter_menu;
    ASSERT_TRUE(filtro);
    filtro->showPopup();
    QAbstractItemView* lista = filtro->view();
    QTRY_VERIFY_WITH_TIMEOUT(lista->isVisible(), 15000);
    QTest::qWait(50);
    // The list sits in a popup window of its own, which has to be grabbed itself; a picture of the
    // main window would not contain it.
    QWidget* popup = lista->window();
    const QImage img = popup->grab().toImage();
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        img.save(QString::fromLocal8Bit(dir) + "/filtro_gta_lista.png");
    for (int i = 0; i < filtro->count(); ++i) {
        if (i == lista->currentIndex().row()) continue;  // the highlighted one is white on blue
        SCOPED_TRACE(filtro->itemText(i).toStdString());
        // The entry's rectangle is relative to the list's viewport, while the picture shows the
        // whole popup with its frame, so the corner is mapped first.
        const QRect r(lista->viewport()->mapTo(popup, lista->visualRect(lista->model()->index(i, 0)).topLeft()),
                      lista->visualRect(lista->model()->index(i, 0)).size());
        // Counts pixels darker than grey level 100. White or pale text on white gives almost none,
        // while readable letters give more than the 10 asked for.
        int escuros = 0;
        for (int y = r.top(); y <= r.bottom() && y < img.height(); ++y)
            for (int x = r.left(); x <= r.right() && x < img.width(); ++x)
                if (qGray(img.pixel(x, y)) < 100) ++escuros;
        EXPECT_GT(escuros, 10) << "no dark text in the row";
    }
    // Closes the popup so that it does not stay open when the window is torn down.
    filtro->hidePopup();
}

// Goes from cattle to pigs, back to cattle, to the observation-only species and to the manager
// entry, checking after each step the form's layout, the hidden fields and the rows in the grid.
TEST_F(RecordGridTest, SpeciesSwitchLaysOutTheFormAndReloadsTheGrid) {
    write_fixture();
    // Saved before the window opens, so that the species is known when the form is built.
    ASSERT_TRUE(config::save_new_species("Observações"));
    open_window();
    auto* form = qobject_cast<QGridLayout*>(w->frame_formulario->layout());
    ASSERT_TRUE(form);
    QWidget* destino = w->campos_entrada_lote.get("prop_destino");
    // Gives row, column and column span, leaving out the row span. A widget that is not in the
    // layout gives -1 for row and column.
    auto position = [&](QWidget* widget) {
        int r = -1, c = -1, rs = 0, cs = 0;
        const int i = form->indexOf(widget);
        if (i >= 0) form->getItemPosition(i, &r, &c, &rs, &cs);
        return std::vector<int>{r, c, cs};
    };
    EXPECT_EQ(position(destino), (std::vector<int>{5, 1, 3}));
    EXPECT_TRUE(w->entry_marca->isHidden());

    on_especie_change(*w, "Suíno");
    EXPECT_EQ(w->especie_filtro_var.get(), "Suíno");
    EXPECT_EQ(iids(), (std::vector<std::string>{id(SUI, 1), id(SUI, 0)}));
    // The destination box shrinks from 3 columns to 1 and makes room for the mark's label in
    // column 2 and its box in column 3 of the same row.
    EXPECT_EQ(position(destino), (std::vector<int>{5, 1, 1}));
    EXPECT_EQ(position(w->lbl_marca), (std::vector<int>{5, 2, 1}));
    EXPECT_EQ(position(w->entry_marca), (std::vector<int>{5, 3, 1}));
    EXPECT_FALSE(w->entry_marca->isHidden());
    EXPECT_FALSE(w->lbl_marca->isHidden());
    EXPECT_FALSE(w->campos_entrada_lote.get("ferro")->styleSheet().contains("red"));

    // Back to cattle: the mark leaves the form emptied; the lot fields take their colours.
    w->entry_marca->setText("VERDE");
    on_especie_change(*w, "Bovino");
    EXPECT_EQ(w->entry_marca->text(), "");
    EXPECT_TRUE(w->entry_marca->isHidden());
    // Hiding is not enough: the box must leave the layout, because the destination box takes its
    // cells back.
    EXPECT_EQ(form->indexOf(w->entry_marca), -1);
    EXPECT_EQ(position(destino), (std::vector<int>{5, 1, 3}));
    EXPECT_TRUE(w->campos_entrada_lote.get("ferro")->styleSheet().contains("red"));
    EXPECT_TRUE(w->campos_entrada_lote.get("femeas")->styleSheet().contains("purple"));
    // The 8 cattle records and the scale row; the global record without a species is not counted
    // as cattle.
    EXPECT_EQ(model()->size(), 9);

    // An observation-only species hides the lot and general fields, keeping their room.
    const char* hidden[] = {"gta", "fazenda", "prop_origem", "resp_recebimento", "municipio", "prop_destino", "ferro",
                            "hora", "machos", "curral_machos", "femeas", "curral_femeas", "curral"};
    on_especie_change(*w, "Observações");
    for (const char* key : hidden) {
        EXPECT_TRUE(w->campos_entrada_lote.get(key)->isHidden()) << key;
        EXPECT_TRUE(w->labels_lote.get(key)->isHidden()) << key;
        // A hidden widget normally gives up its space; keeping it stops the rest of the form from
        // jumping when the species changes.
        EXPECT_TRUE(w->campos_entrada_lote.get(key)->sizePolicy().retainSizeWhenHidden()) << key;
    }
    EXPECT_FALSE(w->campos_entrada_lote.get("especie")->isHidden());
    EXPECT_EQ(model()->size(), 0);  // no record of that species
    EXPECT_FALSE(shows("MARCA"));
    on_especie_change(*w, "Bovino");
    for (const char* key : hidden) EXPECT_FALSE(w->campos_entrada_lote.get(key)->isHidden()) << key;

    // Skipping the reload leaves the grid as it was.
    on_especie_change(*w, "Suíno", /*skip_reload=*/true);
    EXPECT_EQ(w->especie_filtro_var.get(), "Suíno");
    // The filter already says "Suíno", but the 9 cattle rows stay listed until something reloads
    // the grid.
    EXPECT_EQ(model()->size(), 9);

    // The manager entry opens the species manager and puts the first species back.
    w->especie_selecionada_var.set(GERENCIAR_ESPECIES);
    on_especie_change(*w, GERENCIAR_ESPECIES);
    EXPECT_EQ(w->especie_selecionada_var.get(), "Bovino");
    // The manager is looked up by its object name after the call has returned, so it is open
    // without blocking. The species was set back at once, since the manager entry is not a species
    // that a record could have.
    auto* manager = w->janela_principal->findChild<QDialog*>("gerenciador_especies");
    ASSERT_TRUE(manager);
    manager->close();
}

// ---- the look ----

TEST_F(RecordGridTest, GridWithFixtureRowsRendersAtFullHd) {
    write_fixture();
    open_window();
    wait_for_reveal();
    w->janela_principal->showNormal();
    w->janela_principal->resize(1920, 1080);
    w->especie_filtro_var.set("Todas");
    filtrar_treeview(*w);
    // Selects a cattle row, so the picture also shows a selected line; the pig row tested below is
    // left unselected and keeps its own colour.
    grid()->select_iids({id(BOV, 3)});
    QTest::qWait(200);
    const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR");

    const QImage list = w->janela_principal->grab().toImage();
    const int verde = model()->row_of(id(SUI, 0));
    const QRect verde_rect = grid()->visualRect(model()->index(verde, 0));
    // 3 pixels inside the cell's corner lies the background, clear of the border and the text. The
    // point is mapped to the main window because the picture covers all of it.
    const QPoint verde_at = grid()->viewport()->mapTo(w->janela_principal, verde_rect.topLeft() + QPoint(3, 3));
    EXPECT_EQ(list.pixelColor(verde_at), QColor("#C1E1C1"));
    if (dir) list.save(QString::fromLocal8Bit(dir) + "/grade_registros.png");

    toggle_cidades_tabela(*w);
    QTest::qWait(200);
    const QImage cities = w->janela_principal->grab().toImage();
    // In city mode the first row is a header, so row 0 can be used without looking up an id.
    const QRect header = grid()->visualRect(model()->index(0, 0));
    const QPoint header_at = grid()->viewport()->mapTo(w->janela_principal, header.topLeft() + QPoint(3, 3));
    EXPECT_EQ(cities.pixelColor(header_at), QColor("#2c3e50"));
    if (dir) cities.save(QString::fromLocal8Bit(dir) + "/grade_registros_cidades.png");
}
