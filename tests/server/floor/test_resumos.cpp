// The scale entry app's figures: the day's summary ("Realizado", "Restante")
// and the open lot's count, from the permanent scale file parsed once per change.

#include <chrono>

#include "feed_fixture.hpp"
#include "floor_fixture.hpp"
#include "server/services/floor/resumos.hpp"
#include "server/services/floor/scale_table_cache.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/api_error.hpp"

namespace {

namespace rs = server::floor::resumos;
namespace stc = server::floor::scale_table_cache;
using floor_test::Floor;

namespace fs = std::filesystem;
// The HTTP tests below send no date, so their default rows count only while the server under Floor
// takes this day as today.
constexpr const char* kHoje = "15/12/2026";

// scale() and write_scale() list their cells in this order, so a column moved here has to move in
// both.
const std::vector<std::string> kScaleColumns = {"DATA",   "FERRO", "ESPÉCIE",     "MACHOS",
                                                "FÊMEAS", "TOTAL", "LOTE_FECHADO"};

// The defaults make a row that counts: today, brand 640, cattle, lot still open, no figures. A
// case names only what differs, and designated initialisers must follow the order of these fields.
struct Row {
    std::string data = kHoje, ferro = "640", especie = "Bovino", machos{}, femeas{}, total{}, fechado{};
};

// Builds the table in memory, so the summing functions can be tested without a file or the cache.
TextTable scale(const std::vector<Row>& rows) {
    TextTable t(kScaleColumns);
    for (const auto& r : rows) t.add_row({r.data, r.ferro, r.especie, r.machos, r.femeas, r.total, r.fechado});
    return t;
}

// Puts the same cells on disk, where the HTTP tests reach them through the server's own reading
// and cache. A second call replaces the rows of the first.
void write_scale(const fs::path& file, const std::vector<Row>& rows) {
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows) cells.push_back({r.data, r.ferro, r.especie, r.machos, r.femeas, r.total, r.fechado});
    feed_test::write_csv(file, kScaleColumns, cells);
}

TEST(SafeInt, ReadsANumberElseTheFirstDigitsElseZero) {
    // The cell is first read as a whole number text and cut toward zero: "1e3" is 1000, not 1, and
    // "-3.5" is -3. Only when that fails does the first run of digits count, so "x7y8" gives 7 and
    // never 78.
    const std::pair<const char*, long long> cases[] = {
        {"", 0},       {"  ", 0},      {"12", 12}, {" 12.9 ", 12}, {"-3.5", -3},
        {"1e3", 1000}, {"12 cab", 12}, {"abc", 0}, {"x7y8", 7},    {"nan", 0},
    };
    for (const auto& [cell, want] : cases) EXPECT_EQ(rs::_safe_int(cell), want) << "'" << cell << "'";
}

TEST(RowValue, FirstNonBlankOfTheNamesByNormalisedColumn) {
    // The accent and the trailing space must not hide a column. The last two headers normalise to
    // the same name, so one lookup has two cells to choose from.
    TextTable t({"Espécie ", "FÊMEAS", "FEMEAS"});
    t.add_row({"Suíno", " ", "4"});
    const rs::Columns cols(t);
    EXPECT_EQ(cols._row_value(0, {"ESPECIE"}), "Suíno");
    EXPECT_EQ(cols._row_value(0, {"FEMEAS"}), "4");  // the blank twin gives way
    // MACHOS is not a column of this table, so the search moves on to the next name instead of
    // stopping.
    EXPECT_EQ(cols._row_value(0, {"MACHOS", "FEMEAS"}), "4");
    EXPECT_EQ(cols._row_value(0, {"TOTAL"}), "");
}

TEST(Realizado, TotalElseMalesPlusFemalesOfTodaysRowsOfTheSpecies) {
    const TextTable rows = scale({
        {.total = "10"},
        {.machos = "3", .femeas = "4"},
        {.machos = "1", .femeas = "1", .total = "abc"},  // letters only: males plus females
        {.data = "14/12/2026", .total = "50"},
        {.data = "2026-12-15", .total = "40"},  // year first is never today
        {.especie = "", .total = "5"},          // no species never counts
        {.especie = "Suíno", .total = "9"},
        {.especie = "Bovinos", .total = "8"},  // another species
    });
    // 10 from the first row, 3 + 4 from the second and 1 + 1 from the third make 19; the other
    // five rows add nothing.
    EXPECT_EQ(rs::summarize_balanca_realizado(rows, "Bovino", kHoje), 19);
    EXPECT_EQ(rs::summarize_balanca_realizado(rows, "bovino ", kHoje), 19);
    EXPECT_EQ(rs::summarize_balanca_realizado(rows, "SUINO", kHoje), 9);
    // A table without columns or rows sums to zero, so callers need no special case for it.
    EXPECT_EQ(rs::summarize_balanca_realizado(TextTable(), "Bovino", kHoje), 0);
}

TEST(LoteLancado, TheOpenLotOfTheWholeBrand) {
    // species and ferro are what the caller asks for, while the rows carry their own spelling of
    // both.
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::string species, ferro;
        long long want;
    } cases[] = {
        {"after the last closed row",
         {{.total = "5"}, {.total = "6", .fechado = "S"}, {.total = "7"}, {.total = "8"}},
         "Bovino",
         "640",
         15},
        {"the last row closed the lot",
         {{.total = "5"}, {.total = "6"}, {.total = "7"}, {.total = "8", .fechado = " s "}},
         "Bovino",
         "640",
         0},
        {"no mark: every row", {{.total = "5"}, {.total = "6", .fechado = "N"}}, "Bovino", "640", 11},
        {"brand in any case", {{.ferro = " ABC ", .total = "4"}}, "Bovino", "abc", 4},
        {"a number followed by a word", {{.total = "12 cab"}}, "Bovino", "640", 12},
        {"a split brand is another brand", {{.ferro = "640--5", .total = "9"}, {.total = "1"}}, "Bovino", "640", 1},
        {"no fall-back to males and females", {{.machos = "2", .femeas = "1", .total = "xx"}}, "Bovino", "640", 0},
        {"a row without species", {{.especie = "", .total = "3"}}, "Bovino", "640", 0},
        {"a date written year first", {{.data = "2026-12-15", .total = "3"}}, "Bovino", "640", 0},
        {"yesterday's rows", {{.data = "14/12/2026", .total = "3"}}, "Bovino", "640", 0},
        {"every pig spelling is the pig",
         {{.especie = "SUINO", .total = "2"}, {.especie = "Su\xC3\x83\xC2\xADno", .total = "3"}},
         "Suíno",
         "640",
         5},
        {"no row of the brand", {{.ferro = "702", .total = "3"}}, "Bovino", "640", 0},
    };
    // The count starts again after each closed row: in the first case 5 and 6 belong to the closed
    // lot and 7 + 8 = 15 remain. The mark is read trimmed and in any case, so " s " closes too,
    // but "N" does not.
    for (const auto& c : cases)
        EXPECT_EQ(rs::summarize_lote_lancado(scale(c.rows), c.species, c.ferro, kHoje), c.want) << c.name;
}

// ---- over HTTP, from the company's scale file ----

class Resumos : public Floor {
protected:
    // The cache is reached through free functions and outlives a fixture. Forgetting on both sides
    // keeps one test's table and parse count out of the next; the destructor does so while Floor's
    // set-up still stands.
    Resumos() { stc::forget(); }
    ~Resumos() override { stc::forget(); }
    // The path is dereferenced unchecked, so the fixture has to make PLANTA a company that has
    // one.
    fs::path entrada() { return *config::get_company_balanca_entrada_path("PLANTA"); }
};

TEST_F(Resumos, SummaryIsTheGoalTheScaleAndWhatRemains) {
    ASSERT_EQ(post("/api/meta", R"({"meta": 100, "species": "Bovino"})").status, 200);
    write_scale(entrada(), {{.total = "10"}, {.machos = "3", .femeas = "4"}, {.data = "14/12/2026", .total = "50"}});
    auto r = get("/api/balanca/summary?species=Bovino");
    ASSERT_EQ(r.status, 200) << r.body;
    // 10 + (3 + 4) = 17 and 100 - 17 = 83; yesterday's 50 stays out.
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"meta": 100, "realizado": 17, "restante": 83})"));

    // A scale that went past the goal leaves nothing, never less.
    write_scale(entrada(), {{.total = "120"}});
    // With no species in the query the summary answers for cattle, hence the goal of 100. 100 -
    // 120 would be -20 and is held at 0.
    EXPECT_EQ(Json::parse(get("/api/balanca/summary").body),
              Json::parse(R"({"meta": 100, "realizado": 120, "restante": 0})"));
    // No scale file: the goal alone.
    fs::remove(entrada());
    // The 120 read a moment ago must not survive in the cache once the file is gone.
    EXPECT_EQ(Json::parse(get("/api/balanca/summary").body),
              Json::parse(R"({"meta": 100, "realizado": 0, "restante": 100})"));
}

TEST_F(Resumos, EachChangeOfTheScaleFileIsParsedOnceForEveryReader) {
    write_scale(entrada(), {{.especie = "Suíno", .total = "5"}});
    for (int i = 0; i < 3; ++i) {
        // This route gets no species here and still counts the pig rows, unlike the summary, which
        // falls back to cattle.
        EXPECT_EQ(Json::parse(get("/api/balanca/lote-stats?ferro=640").body)["lancado"], 5);
        EXPECT_EQ(Json::parse(get("/api/balanca/summary?species=SUINO").body)["realizado"], 5);
    }
    EXPECT_EQ(Json::parse(get("/api/data/balanca?species=Suíno").body).size(), 1u);
    // Seven requests over three routes shared one parse. A reader that went round the cache to
    // parse through it again would raise this number.
    EXPECT_EQ(stc::parses(), 1u);

    // A row the scale adds counts at the next poll.
    ASSERT_TRUE(database::adicionar_balanca_entrada(
                    {{"DATA", kHoje}, {"FERRO", "640"}, {"ESPÉCIE", "Suíno"}, {"TOTAL", "6"}}, "PLANTA")
                    .ok);
    // 5 + 6 = 11: the added row joins the same open lot, since neither row is marked closed.
    EXPECT_EQ(Json::parse(get("/api/balanca/lote-stats?ferro=640").body)["lancado"], 11);
    EXPECT_EQ(Json::parse(get("/api/data/balanca").body).size(), 2u);
    // Two more reads after the change cost one more parse, not two.
    EXPECT_EQ(stc::parses(), 2u);
}

TEST_F(Resumos, LongTextsAreRefusedAndAFolderInPlaceOfTheFileCountsNoRows) {
    const std::string long_text(101, 'x');
    EXPECT_EQ(get("/api/balanca/lote-stats?ferro=" + long_text).status, 422);
    EXPECT_EQ(get("/api/balanca/summary?species=" + long_text).status, 422);
    // One character fewer than the refused text, which pins the limit at exactly 100.
    EXPECT_EQ(get("/api/balanca/lote-stats?ferro=" + std::string(100, 'x')).status, 200);

    // Makes a folder at the very path of the scale file, so the path exists but cannot be read as
    // a file. It relies on this test having written no scale file before.
    fs::create_directories(entrada());
    const auto started = std::chrono::steady_clock::now();
    auto r = get("/api/balanca/lote-stats?species=Bovino&ferro=640");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["lancado"], 0);
    // Not the reader's ten passes over something that can never read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

// Built on Floor directly, without clearing the cache, because these calls are turned away before
// any scale figure is answered.
class HostedResumos : public Floor {
protected:
    HostedResumos() : Floor(true) {}
};

TEST_F(HostedResumos, NoFigureWithoutACompany) {
    // Inside the process, a call that names no company.
    try {
        // Caught by hand rather than with EXPECT_THROW because both the status and the body of the
        // error are checked. Without an exception the next line records the failure.
        rs::balanca_summary("Bovino", std::nullopt);
        ADD_FAILURE() << "answered without a company";
    } catch (const server::ApiError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.detail(), Json::parse(R"({"error": "Empresa não identificada"})"));
    }
    EXPECT_THROW(rs::balanca_lote_stats("Suíno", "640", std::nullopt), server::ApiError);

    // Over HTTP the gate never lets such a call through: a session naming no
    // company is sent to the login.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The session is current, with an hour left to run, so the redirect below can only come from
    // its empty company and not from expiry.
    ASSERT_TRUE(server::session_store::save_file_session("sessao-vazia", {"", now, now + 3600, false}));
    for (const char* path : {"/api/balanca/summary?species=Bovino", "/api/balanca/lote-stats?ferro=640"}) {
        auto r = test_support::http_get(server().url(path), {"Cookie: session_token=sessao-vazia"});
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_EQ(r.header("location"), "/login") << path;
    }
}

}  // namespace
