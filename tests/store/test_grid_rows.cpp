// What the record grid shows, over small merged-view tables: the searches, the
// GTA filter, the species filter, the order and the city groups, the corral and
// counts of mixed lots, the cells and tags; reading row indexes, the match of a
// temporary row, and the file fingerprints the grid's cache is keyed by.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "core/text/file_fingerprint.hpp"
#include "store/records/grid_row_lookup.hpp"
#include "store/records/grid_rows.hpp"
#include "support/test_env.hpp"

using namespace grid_rows;
namespace fs = std::filesystem;

namespace {

// A merged view in display names: the given columns plus the view's own two.
TextTable view_table(std::vector<std::string> columns, const std::vector<std::vector<std::string>>& rows,
                     const std::string& file = "CONTROLE_RASTREABILIDADE_BOVINO.csv") {
    // The two id columns go last, so a test's rows need only the cells of its own columns.
    columns.push_back("_SOURCE_FILE");
    columns.push_back("_ORIGINAL_IDX");
    TextTable t(columns);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto cells = rows[i];
        // Short rows are filled with empty cells up to the test's own columns, so that the file
        // and position always land in the id columns.
        cells.resize(columns.size() - 2);
        cells.push_back(file);
        cells.push_back(std::to_string(i));
        t.add_row(cells);
    }
    return t;
}

RecordView brands(const std::vector<std::string>& ferros) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& f : ferros) rows.push_back({f});
    return prepare(view_table({"FERRO"}, rows));
}

// The brands the filters keep, in grid order.
std::vector<std::string> kept_brands(const RecordView& v, const Filters& f, const BrandCityMap& cities = {}) {
    std::vector<std::string> out;
    // filter_rows gives row indexes, highest first, so the last row of a test table comes out
    // first.
    for (std::size_t r : filter_rows(v, f, cities)) out.push_back(v.table.get(r, "FERRO"));
    return out;
}

// The other filters keep their defaults, which let every row through.
Filters brand_search(const std::string& term) {
    Filters f;
    f.termo_ferro = term;
    return f;
}

Filters corral_search(const std::string& term) {
    Filters f;
    f.termo_curral = term;
    return f;
}

}  // namespace

// ---- searches and filters ----

TEST(GridFilters, BrandSearchIsExactWithAZeroAndByPrefixWithout) {
    const RecordView v = brands({"12", "120", "1234", "012", "10", "010", "100", "1", "0", "00", "abc", "ABD"});
    // A prefix search compares the brand as written, so "12" finds 120 and 1234 but not 012. An
    // exact search for "10" drops the leading zero of 010 and leaves 100 out. "0" finds "0" but
    // not "00".
    struct Case {
        const char* term;
        std::vector<std::string> expected;  // newest first
    } cases[] = {
        {"12", {"1234", "120", "12"}},
        {"10", {"010", "10"}},       // any "0" makes the search exact, leading zeros aside
        {"010", {"010", "10"}},
        {"0", {"0"}},
        {"1", {"1", "100", "10", "1234", "120", "12"}},  // no zero: every brand starting with 1
        {"  AB ", {"ABD", "abc"}},                        // trimmed, either case
    };
    for (const auto& c : cases) EXPECT_EQ(kept_brands(v, brand_search(c.term)), c.expected) << c.term;
}

TEST(GridFilters, GtaSearchAndGtaPresence) {
    const RecordView v = prepare(view_table({"FERRO", "G.T.A."}, {{"1", "BA-12345"},
                                                                  {"2", ""},
                                                                  {"3", "0"},
                                                                  {"4", "SEM NUMERO"},
                                                                  {"5", " 9912 "},
                                                                  {"G7", "12"}}));
    // G alone asks for a GTA with at least one digit: "0" is found, the empty one and "SEM NUMERO"
    // are not.
    EXPECT_EQ(kept_brands(v, brand_search("G")), (std::vector<std::string>{"G7", "5", "3", "1"}));
    // Blanks or a hyphen after G are skipped and the GTA's digits must begin with the number:
    // "BA-12345" gives 12345 and fits 12, while 9912 only contains it.
    EXPECT_EQ(kept_brands(v, brand_search("g 12")), (std::vector<std::string>{"G7", "1"}));
    EXPECT_EQ(kept_brands(v, brand_search("g-99")), (std::vector<std::string>{"5"}));
    // A brand that begins with G is out of reach of the brand search: "G7" searches GTAs.
    EXPECT_TRUE(kept_brands(v, brand_search("G7")).empty());

    Filters f;
    f.gta_mode = "sem gta";
    // This filter looks for an empty GTA and not for missing digits, so "SEM NUMERO" is not
    // listed, although the search G also passes it over.
    EXPECT_EQ(kept_brands(v, f), (std::vector<std::string>{"2"}));
    f.gta_mode = "COM GTA";  // "0" and a text without digits count as present
    EXPECT_EQ(kept_brands(v, f), (std::vector<std::string>{"G7", "5", "4", "3", "1"}));
    f.gta_mode = "QUALQUER";
    EXPECT_EQ(kept_brands(v, f).size(), 6u);
}

TEST(GridFilters, SpeciesFilterFollowsTheSpeciesRules) {
    const RecordView v = prepare(view_table({"FERRO", "ESPÉCIE"}, {{"1", "Bovino"},
                                                                   {"2", "BOIS"},
                                                                   {"3", "Suíno"},
                                                                   {"4", "SUINO MATRIZ"},
                                                                   {"5", "Caprino"},
                                                                   {"6", "bovinos "},
                                                                   {"7", ""}}));
    auto species = [&](const std::string& s) {
        Filters f;
        f.especie = s;
        return kept_brands(v, f);
    };
    // Row 2 counts as cattle through "BOIS" and row 6 in spite of its plural and trailing blank.
    // The row without a species appears only when no species is chosen.
    EXPECT_EQ(species("Bovino"), (std::vector<std::string>{"6", "2", "1"}));
    EXPECT_EQ(species("Suíno"), (std::vector<std::string>{"4", "3"}));
    EXPECT_EQ(species("caprino"), (std::vector<std::string>{"5"}));
    EXPECT_EQ(species("Todas").size(), 7u);
    EXPECT_EQ(species("").size(), 7u);

    EXPECT_TRUE(shows_marca("Todas"));
    EXPECT_TRUE(shows_marca("Suíno"));
    EXPECT_TRUE(shows_marca("SUINO"));
    EXPECT_FALSE(shows_marca("Bovino"));
    EXPECT_FALSE(shows_marca("Caprino"));
    // An empty species filters nothing, just like "Todas", yet it does not show the MARCA column.
    EXPECT_FALSE(shows_marca(""));
}

TEST(GridFilters, CorralSearchFindsPlainSexAndMixedCorrals) {
    const RecordView v = prepare(view_table({"FERRO", "CURRAL", "CURRAL_MACHOS", "CURRAL_FEMEAS"},
                                            {{"a", "05"},
                                             {"b", "", "", "5"},
                                             {"c", "M:07 F:05"},
                                             {"d", "15"},
                                             {"e", "05A"},
                                             {"f", "", "5.0"},
                                             {"g", "m: 5"}}));
    // The number is looked for in CURRAL, in both sex corrals and in either half of a mixed text,
    // with leading zeros and ".0" dropped. It must be the whole number: 15 and 05A do not fit 5.
    EXPECT_EQ(kept_brands(v, corral_search("5")), (std::vector<std::string>{"g", "f", "c", "b", "a"}));
    EXPECT_EQ(kept_brands(v, corral_search("005")), (std::vector<std::string>{"g", "f", "c", "b", "a"}));
    EXPECT_EQ(kept_brands(v, corral_search("7")), (std::vector<std::string>{"c"}));
    EXPECT_EQ(kept_brands(v, corral_search("5a")), (std::vector<std::string>{"e"}));
    // The sex letter of the search is dropped and does not narrow it: rows f and g have 5 as a
    // male corral and are still found.
    EXPECT_EQ(kept_brands(v, corral_search("F:5")), (std::vector<std::string>{"g", "f", "c", "b", "a"}));
}

TEST(GridFilters, CorralSearchAlsoFindsTheBrandsCity) {
    const RecordView v = brands({"10", "11", "12"});
    const BrandCityMap cities = {{"10", "BARROCAS"}, {"11", "SERRINHA"}};
    EXPECT_EQ(kept_brands(v, corral_search("barro"), cities), (std::vector<std::string>{"10"}));
    // Brand 12 is not in the register and counts as the city "NAO MAPEADO", which this word is
    // part of.
    EXPECT_EQ(kept_brands(v, corral_search("MAPEADO"), cities), (std::vector<std::string>{"12"}));
    // Without a register the search never matches by city.
    EXPECT_TRUE(kept_brands(v, corral_search("MAPEADO"), {}).empty());
}

// ---- order and city groups ----

TEST(GridOrder, NewestFirstAndCitiesAscendingWithWholeNumberBrandsFirst) {
    const RecordView v = brands({"A1", "10", "2", "1B", "7", "7.0", "99"});
    // "7.0" has no entry of its own. Preparing the view turns it into "7", so rows 4 and 5 both
    // belong to BARROCAS.
    const BrandCityMap cities = {{"A1", "SERRINHA"}, {"10", "SERRINHA"}, {"2", "SERRINHA"},
                                 {"1B", "SERRINHA"}, {"7", "BARROCAS"},  {"99", "ÁGUA FRIA"}};
    const auto order = filter_rows(v, {}, cities);
    EXPECT_EQ(order, (std::vector<std::size_t>{6, 5, 4, 3, 2, 1, 0}));

    // The groups are built from the filtered order, and ties keep that order. Inside a city whole
    // numbers come first by value, 2 before 10, and then the other brands as text, 1B before A1.
    // City names lose their accents, which puts AGUA FRIA first.
    const auto groups = group_by_city(v, order, cities);
    std::vector<std::string> seen;
    for (const auto& g : groups) {
        seen.push_back("[" + g.city + "]");
        for (std::size_t r : g.rows) seen.push_back(v.table.get(r, "FERRO") + "@" + std::to_string(r));
    }
    // Cities by character codes; equal brands ("7" and "7.0") keep the newest-first order.
    EXPECT_EQ(seen, (std::vector<std::string>{"[AGUA FRIA]", "99@6", "[BARROCAS]", "7@5", "7@4", "[SERRINHA]",
                                              "2@2", "10@1", "1B@3", "A1@0"}));

    // Headers before their rows; "even"/"odd" counts record rows only, across cities.
    const auto rows = render_city_rows(v, groups, "");
    // Seven records and three city headers.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].iid, "city|AGUA FRIA");
    EXPECT_EQ(rows[0].tags, (std::vector<std::string>{"city_header"}));
    EXPECT_EQ(rows[0].values[C_MUNICIPIO], "AGUA FRIA");
    // A header stands for no table row, so it carries no source.
    EXPECT_FALSE(rows[0].source);
    EXPECT_EQ(rows[1].tags, (std::vector<std::string>{"even"}));
    // Index 2 is the BARROCAS header, so this is the second record row and continues the count
    // begun under AGUA FRIA.
    EXPECT_EQ(rows[3].tags, (std::vector<std::string>{"odd"}));
    EXPECT_EQ(rows[4].tags, (std::vector<std::string>{"even"}));
    EXPECT_EQ(rows[6].iid, "CONTROLE_RASTREABILIDADE_BOVINO.csv|2");
}

TEST(GridOrder, UnmappedBrandsFormTheirOwnCity) {
    const RecordView v = brands({"1", "2"});
    const auto groups = group_by_city(v, filter_rows(v, {}, {}), {});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].city, "NAO MAPEADO");
    // The filter gave 1, 0; grouping sorts by brand again, even with a single city.
    EXPECT_EQ(groups[0].rows, (std::vector<std::size_t>{0, 1}));
}

// ---- what a row shows ----

TEST(GridRowsShown, MixedLotsShowTheHalfTheCorralSearchNames) {
    const RecordView v = prepare(view_table({"CURRAL", "CURRAL_MACHOS", "CURRAL_FEMEAS", "MACHOS", "FÊMEAS", "TOTAL"},
                                            {{"M:07 F:05", "", "", "6", "4", "10"},
                                             {"", "3", "", "10", "", "10"},
                                             {"", "3", "", "4", "6", "10"},
                                             {"12", "", "", "5.0", "abc", ""},
                                             {"", "", "", "", "", "25"},
                                             {"", "", "", "0", "0", "7.0"},
                                             {"nan", "", "", "2", "", ""}}));
    // The expected counts are males, females and their total. In row 0 the term "5" picks the
    // female half, 4 of the 10 animals, and "07" the male half with 6; "9" names neither, so both
    // halves show. A row with a single sex corral counts that sex alone: row 2 shows 4 although 10
    // are stored. "5.0" reads as 5, "abc" as 0, and a corral "nan" is empty.
    struct Case {
        std::size_t row;
        const char* termo;
        CorralView corral;
        Counts counts;
    } cases[] = {
        {0, "5", {"5", TARGET_FEMEAS}, {0, 4, 4}},
        {0, "07", {"7", TARGET_MACHOS}, {6, 0, 6}},
        {0, "", {"M:7/F:5", std::nullopt}, {6, 4, 10}},
        {0, "9", {"M:7/F:5", std::nullopt}, {6, 4, 10}},
        {1, "", {"3", TARGET_MACHOS}, {10, 0, 10}},
        {2, "", {"3", TARGET_MACHOS}, {4, 0, 4}},
        {3, "", {"12", TARGET_CURRAL}, {5, 0, 5}},
        // Rows without males and females (pig lift, scale) show their stored total.
        {4, "", {"", std::nullopt}, {0, 0, 25}},
        {5, "", {"", std::nullopt}, {0, 0, 7}},
        {6, "", {"", std::nullopt}, {2, 0, 2}},
    };
    for (const auto& c : cases) {
        // The target found here decides which counts are visible, so both calls must be given the
        // same row.
        const auto cv = corral_view(v.rows[c.row], c.termo);
        EXPECT_EQ(cv, c.corral) << "linha " << c.row << " termo " << c.termo;
        EXPECT_EQ(visible_counts(v.rows[c.row], cv.target), c.counts) << "linha " << c.row << " termo " << c.termo;
    }
}

TEST(GridRowsShown, CellsTagsAndPreparedValues) {
    const RecordView v = prepare(view_table(
        {"HORA", "CURRAL", "FERRO", "MARCA", "MACHOS", "FÊMEAS", "MUNICÍPIO (ORIGEM)", "PROP. (DESTINO)",
         "PROP. (ORIGEM)", "G.T.A.", "PESO"},
        {{"08:00", "4.0", "12.0", "branco e verde", "3", "0", "SERRINHA", "FRIGO", "JOSE", "0", "10.05"},
         {"08:10", "", "13", "AZUL VERMELHO", "", "", "", "", "", "BA-1"}}));
    // One trailing ".0" goes from every value; the grid's columns are added.
    EXPECT_EQ(v.table.get(0, "FERRO"), "12");
    // Only a final ".0" is cut; the ".0" inside 10.05 stays.
    EXPECT_EQ(v.table.get(0, "PESO"), "10.05");
    EXPECT_TRUE(v.table.has_column("ESPÉCIE"));
    EXPECT_TRUE(v.table.has_column("TOTAL"));

    // The newest row comes first, so rows[0] is table row 1 and rows[1] is table row 0.
    const auto rows = render_rows(v, filter_rows(v, {}, {}), "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].iid, "CONTROLE_RASTREABILIDADE_BOVINO.csv|0");
    // The table has no TOTAL, so the 3 comes from the counts, 3 males and 0 females. A female
    // count of 0 and a GTA of "0" are shown as blanks.
    EXPECT_EQ(rows[1].values, (std::vector<std::string>{"08:00", "4", "12", "branco e verde", "3", "", "3",
                                                        "SERRINHA", "FRIGO", "JOSE", ""}));
    EXPECT_EQ(rows[1].tags, (std::vector<std::string>{"VERDE", "odd"}));
    // The first colour word in the map's order wins (VERMELHO before AZUL).
    EXPECT_EQ(rows[0].tags, (std::vector<std::string>{"VERMELHO", "even"}));
    // This row has no counts and no stored total, and a total of zero shows as a blank.
    EXPECT_EQ(rows[0].values[C_TOTAL], "");
    EXPECT_EQ(*rows[1].target, TARGET_CURRAL);
    // The summary's texts as stored, for every row of the table.
    const auto r1 = v.row_of("CONTROLE_RASTREABILIDADE_BOVINO.csv|1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(v.stored_texts(*r1).at("FERRO"), "13");
    // The test table has no QUANTIDADE column, yet the stored texts hold the field as empty text.
    EXPECT_EQ(v.stored_texts(*r1).at("QUANTIDADE"), "");
}

TEST(GridRowsShown, TextRules) {
    EXPECT_EQ(clean_corral_piece(" 007 "), "7");
    EXPECT_EQ(clean_corral_piece("000"), "0");
    EXPECT_EQ(clean_corral_piece("NaN"), "");
    // Zeros are dropped here only from a piece made up of digits; the next function also drops
    // them before a letter.
    EXPECT_EQ(clean_corral_piece("05A"), "05A");
    EXPECT_EQ(normalize_corral_cell("05a.0"), "5a");
    // The zero stays because it is the only digit.
    EXPECT_EQ(normalize_corral_cell("0a"), "0a");
    // This key loses the sex prefix and blanks but keeps its leading zero.
    EXPECT_EQ(corral_number_key("f:  05"), "05");
    // "m:A1" has no digit after the colon and is skipped, so the search goes on to the second M,
    // blank included.
    EXPECT_EQ(sex_corral_digits("m:A1 M: 12 F:3", 'M'), "12");
    EXPECT_EQ(sex_corral_digits("C1", 'F'), std::nullopt);
    EXPECT_EQ(read_count(" 12.0 "), 12);
    // A negative count, or one too large for the integer, becomes 0 instead of an error.
    EXPECT_EQ(read_count("-3"), 0);
    EXPECT_EQ(read_count("99999999999999999999999"), 0);
    EXPECT_EQ(brand_key(" 12.0 "), "12");
    EXPECT_TRUE(is_temp_iid(temp_iid(1700000000000000000LL, 1)));
    // Temporary and city ids begin with "temp|" and "city|", so a row's kind can be read from its
    // id.
    EXPECT_EQ(temp_iid(5, 2), "temp|5|2");
    EXPECT_TRUE(is_city_iid(city_iid("SERRINHA")));
}

// ---- reading rows back ----

TEST(GridRowLookup, RowIndexValues) {
    // The index may be written as a decimal with a point or a comma and is cut towards zero: 3.9
    // gives 3 and -2.5 gives -2. Text, nan and 1e400, which is beyond the range of a double, give
    // no value.
    struct Case {
        const char* value;
        std::optional<long long> expected;
    } cases[] = {{"17", 17}, {" 4 ", 4}, {"3,0", 3}, {"3.9", 3}, {"-2.5", -2}, {"", std::nullopt},
                 {"abc", std::nullopt}, {"nan", std::nullopt}, {"1e400", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(grid_row_lookup::parse_row_index_value(c.value), c.expected) << c.value;
}

TEST(GridRowLookup, TemporaryRowMatchesByBrandCountsAndItsShownTexts) {
    TextTable t({"HORA", "CURRAL", "FERRO", "MACHOS", "FÊMEAS", "TOTAL", "G.T.A.", "CURRAL_MACHOS", "CURRAL_FEMEAS"});
    t.add_row({"08:00", "4", "12", "5", "", "5", "BA-1"});        // 0
    t.add_row({"09:00", "4", "12", "5", "", "5", "BA-2"});        // 1
    t.add_row({"08:00", "M:3 F:4", "30", "2", "3", "", ""});      // 2
    t.add_row({"08:00", "", "30", "2", "3", "9", "", "3", "4"});  // 3
    // The brand "12.0" counts as 12, so this row competes with rows 0 and 1 for the same counts.
    // Its GTA "0" and corral 7 set it apart.
    t.add_row({"10:00", "7", "12.0", "5", "", "5", "0"});         // 4
    // Builds the eleven values in the order the grid shows them: the empty ones are the brand mark
    // after FERRO and the three origin and destination cells before the GTA.
    auto temp = [](const char* hora, const char* curral, const char* ferro, const char* m, const char* f,
                   const char* total, const char* gta) {
        return std::vector<std::string>{hora, curral, ferro, "", m, f, total, "", "", "", gta};
    };
    using grid_row_lookup::match_temp_row;
    // The hour earns a point: the first row (score 5 against 4) beats the later ones.
    EXPECT_EQ(match_temp_row(temp("08:00", "", "12", "5", "", "", ""), t), 0u);
    // Equal scores go to the later row.
    EXPECT_EQ(match_temp_row(temp("", "", "12", "5", "", "", ""), t), 4u);
    // A shown GTA must agree.
    EXPECT_EQ(match_temp_row(temp("", "", "12", "5", "", "", "BA-2"), t), 1u);
    // Three rows agree on brand and counts, but a GTA that is shown and not found rules them all
    // out.
    EXPECT_EQ(match_temp_row(temp("", "", "12", "5", "", "", "BA-9"), t), std::nullopt);
    // A shown total must agree; an empty stored total is the sum of the counts.
    EXPECT_EQ(match_temp_row(temp("", "", "30", "2", "3", "5", ""), t), 2u);
    // With no total shown, rows 2 and 3 score the same and the later one wins, although its stored
    // total of 9 is not the sum of its counts.
    EXPECT_EQ(match_temp_row(temp("", "", "30", "2", "3", "", ""), t), 3u);
    // The corral earns its point: a mixed one against "CURRAL" or the sex corrals.
    EXPECT_EQ(match_temp_row(temp("08:00", "M:3 F:4", "30", "2", "3", "", ""), t), 3u);
    // Rows 0 and 1 have corral 4 and earn the point; row 4 has corral 7 and loses its lead as the
    // last row.
    EXPECT_EQ(match_temp_row(temp("", "4", "12", "5", "", "", ""), t), 1u);
    // Counts and brand are required; rows before the search window are not looked at.
    EXPECT_EQ(match_temp_row(temp("", "", "12", "6", "", "", ""), t), std::nullopt);
    // The last argument is the first row to look at. Starting at 1 leaves out row 0, the only one
    // with BA-1.
    EXPECT_EQ(match_temp_row(temp("08:00", "", "12", "5", "", "", "BA-1"), t, 1), std::nullopt);
    // A row with fewer cells than the grid shows is refused before its brand is compared.
    EXPECT_EQ(match_temp_row({"08:00", "4", "12"}, t), std::nullopt);
}

TEST(GridRowLookup, DirectReadFallsBackToLatin1) {
    test_support::TestEnv env;
    const fs::path p = env.root() / "latin1.csv";
    // The byte CA followed by M is not valid UTF-8, so the first decoding fails and the Latin-1
    // one has to read the header.
    test_support::write_file(p, "FERRO,F\xCA" "MEAS\r\n12,3\r\n");  // "FÊMEAS" in Latin-1
    const auto t = grid_row_lookup::read_csv_direct(p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->get(0, "FÊMEAS"), "3");
    EXPECT_FALSE(grid_row_lookup::read_csv_direct(env.root() / "nada.csv"));
}

// ---- the cache key ----

TEST(FileFingerprint, ChangesWithTimeSizeAndSampledBytes) {
    test_support::TestEnv env;
    const fs::path p = env.root() / "r.csv";
    // A file that does not exist still has a fingerprint, which changes once the file is created.
    EXPECT_EQ(file_fingerprint::fingerprint(p), file_fingerprint::absolute_key(p) + "|missing");

    // At 10,000 bytes the file is longer than the two 2,048-byte samples together, so its start
    // and its end are sampled apart.
    const std::string body(10000, 'a');
    test_support::write_file(p, body);
    const auto when = fs::last_write_time(p);
    const std::string first = file_fingerprint::fingerprint(p);
    EXPECT_TRUE(first.starts_with(file_fingerprint::absolute_key(p) + "|"));
    EXPECT_TRUE(first.find("|10000|") != std::string::npos);
    EXPECT_EQ(file_fingerprint::fingerprint(p), first);

    // Writing the file changes its time, so the saved time is put back. What differs afterwards
    // can then only be the content.
    auto rewrite = [&](std::string content) {
        test_support::write_file(p, content);
        fs::last_write_time(p, when);
    };
    // The same size and time: a change in the first or last 2,048 bytes is seen.
    std::string head = body;
    head[10] = 'b';
    rewrite(head);
    EXPECT_NE(file_fingerprint::fingerprint(p), first);
    std::string tail = body;
    // The last sample begins at 10,000 - 2,048 = 7,952, so byte 9,990 falls inside it and outside
    // the first one.
    tail[9990] = 'b';
    rewrite(tail);
    EXPECT_NE(file_fingerprint::fingerprint(p), first);
    rewrite(body);
    // Restoring content and time brings back the first fingerprint, so it depends on the file's
    // state and not on how often it was written.
    EXPECT_EQ(file_fingerprint::fingerprint(p), first);
    fs::last_write_time(p, when + std::chrono::seconds(1));
    EXPECT_NE(file_fingerprint::fingerprint(p), first);
}

namespace {

// A table with the view's id columns filled row by row from `ids` ("<file>|<pos>").
TextTable table_with_ids(const std::vector<std::pair<std::string, std::string>>& ids) {
    TextTable t({"FERRO", "MACHOS", "FÊMEAS", "TOTAL", "QUANTIDADE", "_SOURCE_FILE", "_ORIGINAL_IDX"});
    for (std::size_t i = 0; i < ids.size(); ++i)
        t.add_row({"F" + std::to_string(i), "1", "2", "3", "", ids[i].first, ids[i].second});
    return t;
}

}  // namespace

// Row ids find their table row whatever the order of the files and positions:
// runs of one file, files interleaved, positions skipped (species rows of the
// scale file), positions not written the view's way, repeated ids (first row).
TEST(GridRowsIds, EveryIdFindsItsFirstRow) {
    const struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> ids;
    } cases[] = {
        {"dois arquivos em sequência",
         {{"A.csv", "0"}, {"A.csv", "1"}, {"A.csv", "2"}, {"B.csv", "0"}, {"B.csv", "1"}}},
        {"intercalados e com saltos", {{"B.csv", "3"}, {"A.csv", "0"}, {"B.csv", "5"}, {"A.csv", "1"}, {"B.csv", "4"}}},
        {"posições fora da forma", {{"A.csv", "0"}, {"A.csv", "007"}, {"A.csv", "x"}, {"A.csv", ""}}},
        {"ids repetidos", {{"A.csv", "0"}, {"A.csv", "1"}, {"A.csv", "0"}, {"A.csv", "2"}}},
        {"barra no nome", {{"A|B.csv", "0"}, {"A|B.csv", "1"}, {"A.csv", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordView v = prepare(table_with_ids(c.ids));
        std::map<std::string, std::size_t> first;
        // emplace keeps the entry already there, so a repeated id stays with its first row, as
        // row_of is expected to do.
        for (std::size_t r = 0; r < c.ids.size(); ++r) first.emplace(c.ids[r].first + "|" + c.ids[r].second, r);
        for (const auto& [iid, r] : first) EXPECT_EQ(v.row_of(iid), std::optional<std::size_t>(r)) << iid;
        // Repeated ids count once: in "ids repetidos" four rows make three ids.
        EXPECT_EQ(v.id_count, first.size());
        // Positions are compared as text, so "A.csv|00" is not row "A.csv|0". A file name without
        // a position, or a position without a name, finds nothing either.
        for (const char* absent : {"A.csv|9", "C.csv|0", "A.csv", "", "A.csv|00", "|0"})
            if (!first.contains(absent)) {
                EXPECT_EQ(v.row_of(absent), std::nullopt) << absent;
            }
    }
}

TEST(GridRowsIds, RowTextsAndTargetsOverTheView) {
    auto v =
        std::make_shared<const RecordView>(prepare(table_with_ids({{"A.csv", "0"}, {"A.csv", "1"}, {"B.csv", "0"}})));
    RowTexts texts;
    // Setting the view is enough to make its three rows readable by id, without putting a text for
    // each.
    texts.reset(v);
    EXPECT_EQ(texts.size(), 3u);
    const Record stored{{"FERRO", "F1"}, {"MACHOS", "1"}, {"FÊMEAS", "2"}, {"TOTAL", "3"}, {"QUANTIDADE", ""}};
    EXPECT_EQ(texts.at("A.csv|1"), stored);
    // The shown brand, males, females and total cover the stored texts of row 1, and the total
    // also becomes QUANTIDADE. The view itself is constant, so forget_shown can bring the stored
    // texts back.
    texts.show(1, "F1", "", "2", "2");
    EXPECT_EQ(texts.at("A.csv|1"),
              (Record{{"FERRO", "F1"}, {"MACHOS", ""}, {"FÊMEAS", "2"}, {"TOTAL", "2"}, {"QUANTIDADE", "2"}}));
    texts.forget_shown();
    EXPECT_EQ(texts.at("A.csv|1"), stored);
    texts.put("X.csv|0", {{"FERRO", "9"}});
    // An id the view already has gets its texts replaced as a whole, so FERRO alone is left and
    // the size grows only by X.csv.
    texts.put("A.csv|0", {{"FERRO", "8"}});
    EXPECT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts.at("A.csv|0"), (Record{{"FERRO", "8"}}));
    EXPECT_FALSE(texts.find("B.csv|1"));
    EXPECT_THROW(texts.at("B.csv|1"), std::out_of_range);

    RowTargets targets;
    targets.reset(v);
    targets.set(2, std::string(TARGET_FEMEAS));
    targets.set(0, std::nullopt);
    // The first target given to a row stays: row 2 is still TARGET_FEMEAS afterwards.
    targets.set(2, std::string(TARGET_CURRAL));  // a row counts once
    EXPECT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets.at("B.csv|0"), std::optional<std::string>(TARGET_FEMEAS));
    // A row set to no target answers with an empty optional, while find gives a null pointer for a
    // row that was never set.
    EXPECT_EQ(targets.at("A.csv|0"), std::nullopt);
    EXPECT_EQ(targets.find("A.csv|1"), nullptr);
    // Setting even the same view again clears the targets.
    targets.reset(v);
    EXPECT_EQ(targets.size(), 0u);
    EXPECT_EQ(targets.find("B.csv|0"), nullptr);
}
