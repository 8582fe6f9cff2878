/*
 * Drives the descida and subida routes through the fixture's server and holds their JSON answers
 * against the files they read and write. A test usually lays out records, the brand register or
 * the order file with the Orders helpers, sends requests, and then reads the files back, so an
 * answer and its stored effect are checked together. The date in the records decides the weekday,
 * and the weekday decides which keys of the order file a request touches. The order file also
 * holds city numbers that another writer saves, so several tests check that a post leaves foreign
 * keys alone. The count parser is called directly, without a server.
 */
#include <thread>

#include "core/text/files.hpp"
#include "orders_fixture.hpp"
#include "server/services/reports/fluxo_ordem.hpp"
#include "store/registers/city_order_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace fo = server::reports::fluxo_ordem;
using orders_test::Lot;
using orders_test::Orders;

// Runs in the desktop layout, because Orders is default-constructed with hosted = false.
class FluxoOrdem : public Orders {
protected:
    // Cities A, C and B, one brand the register does not know.
    void three_cities() {
        // Barrocas has two brands here but no record below, so the preview must leave it out until
        // BrandsOfACity gives it lots.
        register_brands(Json::parse(R"([{"cidade": "A", "ferros": ["1"]}, {"cidade": "B", "ferros": ["2"]},
                                        {"cidade": "Barrocas", "ferros": ["3", "4"]}, {"cidade": "C", "ferros": ["5"]}])"));
        // The record's "5.0" has to meet the register's "5", or city C would fall under NAO
        // MAPEADO. Brand 99 stands in no city's list.
        records("Bovino", {{.ferro = "1"}, {.ferro = "5.0"}, {.ferro = "2"}, {.ferro = "99"}});
    }
    Json live_note() { return json_utils::read_text(config::get_company_obs_temp_path()).value_or("<none>"); }
};

TEST_F(FluxoOrdem, PreviewPutsTheSavedOrderFirstAndTheUnmappedBrandUnderItsName) {
    three_cities();
    EXPECT_EQ(body(get("/api/descida/preview"))["cities"], Json::parse(R"(["A", "B", "C", "NAO MAPEADO"])"))
        << "no saved order: code-point order";
    // The records are of Friday 07/03/2025, weekday "4"; Z has no records today.
    write(order_file(), R"({"4": ["B", "Z", "A", "B"], "0": ["C"]})");
    // Worked from the "4" list: B comes first, Z is dropped for want of records, A follows, and
    // the second B is ignored. C is in no "4" list, so it comes after the saved cities; its place
    // under "0" has no effect on a Friday.
    EXPECT_EQ(body(get("/api/descida/preview"))["cities"], Json::parse(R"(["B", "A", "C", "NAO MAPEADO"])"));
    // An order file that cannot be parsed counts as no saved order: the preview falls back to
    // code-point order instead of failing.
    write(order_file(), "{quebrado");
    EXPECT_EQ(body(get("/api/descida/preview"))["cities"], Json::parse(R"(["A", "B", "C", "NAO MAPEADO"])"));
    // No Caprino records were laid out, and that gives an empty list, not an error.
    EXPECT_EQ(body(get("/api/descida/preview?species=Caprino"))["cities"], Json::array());
}

TEST_F(FluxoOrdem, BrandsOfACity) {
    three_cities();
    // The sums below hold only if this table replaces the one from three_cities; otherwise brand
    // 99 would still count its default 2 and 3.
    records("Bovino", {{.ferro = "3", .machos = "3.0", .femeas = "3 cab"},
                       {.ferro = "4", .machos = "abc", .femeas = ""},
                       {.ferro = "3", .machos = "1", .femeas = "1"},
                       {.ferro = "99", .machos = "7", .femeas = "0"},
                       {.ferro = "1"}});
    // The " - BA" suffix does not hinder the match with the register's "Barrocas", and the city is
    // echoed as it was asked for. Brand 3 adds 3 + 1 males and 3 + 1 females from its two lots.
    // Its total of 8 is the sum of those counts, as the TOTAL cells (5 each by default) would give
    // 10. Brand 4 has no readable count but is still listed, with zeros.
    EXPECT_EQ(body(get("/api/descida/ferros?city=Barrocas%20-%20BA")),
              Json::parse(R"({"city": "Barrocas - BA", "ferros": [
                  {"ferro": "3", "machos": 4, "femeas": 4, "total": 8},
                  {"ferro": "4", "machos": 0, "femeas": 0, "total": 0}]})"));
    // The preview's name for brands the register does not know selects them.
    EXPECT_EQ(body(get("/api/descida/ferros?city=NAO%20MAPEADO"))["ferros"],
              Json::parse(R"([{"ferro": "99", "machos": 7, "femeas": 0, "total": 7}])"));
    // A city nobody registered answers with an empty list.
    EXPECT_EQ(body(get("/api/descida/ferros?city=Nenhuma"))["ferros"], Json::array());
}

// None of these cells is refused. A decimal is cut, not rounded (3.9 gives 3), other characters
// are dropped and the digits around them joined (1a2 gives 12), and a cell without digits counts
// 0.
TEST(FluxoOrdemCounts, CountCells) {
    struct Case {
        const char* text;
        long long value;
    } cases[] = {{"3", 3}, {"3.0", 3}, {"3.9", 3}, {" 12 ", 12}, {"3 cab", 3}, {"1a2", 12}, {"abc", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(fo::count_value(c.text), c.value) << c.text;
}

TEST_F(FluxoOrdem, PostingTheNoteKeepsOrderColourAndOtherKeys) {
    three_cities();
    write(order_file(), R"({"4": ["B", "A"], "obs_4": "antes", "color_4": "#00ff00", "city_numbers": {"A": 1}})");
    // The body has no "order" key, so the stored list must stay. The weekday "4" in the answer
    // comes from the date of the records, as the request names none.
    auto r = post("/api/descida/order", R"({"observacoes": "X"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r), Json::parse(R"({"success": true, "weekday": "4"})"));
    EXPECT_EQ(order_doc(),
              Json::parse(R"({"4": ["B", "A"], "obs_4": "X", "color_4": "#00ff00", "city_numbers": {"A": 1}})"));
    // The note goes to two places: obs_4 in the order file and the live note file.
    EXPECT_EQ(live_note(), "X");

    // The desktop's observation dialog sends the order as null.
    r = post("/api/descida/order",
             R"({"order": null, "species": "Bovino", "observacoes": "Y", "obs_color": "#FF0000"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // A null order acts like a missing one, while obs_color lands in color_4.
    EXPECT_EQ(order_doc(),
              Json::parse(R"({"4": ["B", "A"], "obs_4": "Y", "color_4": "#FF0000", "city_numbers": {"A": 1}})"));
    EXPECT_EQ(live_note(), "Y");
    // Reading gives the weekday's keys under fixed names: "4" as order, obs_4 as observacoes,
    // color_4 as obs_color.
    EXPECT_EQ(body(get("/api/descida/order")),
              Json::parse(R"({"order": ["B", "A"], "observacoes": "Y", "obs_color": "#FF0000", "weekday": "4"})"));

    // An empty order is stored as one; the file stays indented by 2, accents as written.
    ASSERT_EQ(post("/api/descida/order", R"({"order": [], "observacoes": "Ipirá"})").status, 200);
    // Unlike null or a missing key, an empty list does replace the stored order.
    EXPECT_EQ(order_doc()["4"], Json::array());
    // The raw text is searched because a comparison of parsed documents would miss both the
    // indentation and an accent written as an escape.
    EXPECT_NE(json_utils::read_text(order_file())->find("\n  \"obs_4\": \"Ipirá\""), std::string::npos);
}

TEST_F(FluxoOrdem, ReadingTheOrder) {
    // No file: the live note and the default colour, no weekday.
    files::write_atomic(config::get_company_obs_temp_path(), "nota viva");
    // Without records there is no date to take a weekday from, so the answer lacks that key
    // altogether.
    EXPECT_EQ(body(get("/api/descida/order")),
              Json::parse(R"({"order": [], "observacoes": "nota viva", "obs_color": "#ff0000"})"));

    three_cities();
    // Weekday "4" has no list here. "2" is empty and passed over, so "3" is the first usable one
    // and wins over "5".
    write(order_file(), R"({"2": [], "3": ["C", "A"], "5": ["B"], "obs_4": "  "})");
    EXPECT_EQ(
        body(get("/api/descida/order")),
        Json::parse(R"({"order": ["C", "A"], "observacoes": "nota viva", "obs_color": "#ff0000", "weekday": "4"})"))
        << "a weekday without a list takes the first stored one; a blank note the live one";
}

TEST_F(FluxoOrdem, RefusedBodies) {
    three_cities();
    write(order_file(), R"({"4": ["A"]})");
    Json many = Json::array();
    // One entry above the limit of 500; the accepted post at the end of the test sits exactly on
    // it.
    for (int i = 0; i < 501; ++i) many.push_back("C" + std::to_string(i));
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"501 cities", Json{{"order", many}}.dump()},
        {"a note of 10,001 characters", Json{{"observacoes", std::string(10001, 'a')}}.dump()},
        {"an order that is no list", R"({"order": "A"})"},
        {"not JSON", "{quebrado"},
    };
    // Each refusal gives the same status and text, so a caller cannot tell from the answer which
    // rule was broken.
    for (const auto& c : cases) {
        const auto r = post("/api/descida/order", c.body);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(body(r), Json::parse(R"({"error": "Dados inválidos"})")) << c.name;
    }
    // A refused body must leave the file as it was; this is read before the accepted post below
    // overwrites it.
    EXPECT_EQ(order_doc(), Json::parse(R"({"4": ["A"]})"));
    // Dropping one entry leaves 500 cities, the largest order that is taken.
    many.erase(many.begin());
    const std::string note(10000, 'a');
    EXPECT_EQ(post("/api/descida/order", Json{{"order", many}, {"observacoes", note}}.dump()).status, 200)
        << "500 cities and 10,000 characters are taken";
    EXPECT_EQ(order_doc()["4"].size(), 500u);
}

// The web's order and the numbers window write the same file: neither loses the other's change.
TEST_F(FluxoOrdem, OrderPostsBesideNumberSavesKeepBoth) {
    // The records fix the weekday, so that the posted orders land under "4".
    three_cities();
    // This thread changes the file through the register's own update function while the main
    // thread changes it through the server.
    std::thread numbers([&] {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(city_order_config::atualizar(order_file(), [&](Json& doc) {
                            // The doubled braces build the object {"A": i}; a single pair would
                            // build the array ["A", i].
                            doc["city_numbers"] = {{"A", i}};
                            return true;
                        }).ok);
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(post("/api/descida/order", Json{{"order", {"A", std::to_string(i)}}}.dump()).status, 200);
    // Both loops must have ended before the file is read, since the checks expect the last value
    // of each, 99.
    numbers.join();
    const Json doc = order_doc();
    // A writer that saved from a stale read would put back an older value of the other's key, so
    // the two updates have to exclude each other from read to write.
    EXPECT_EQ(doc["4"], Json::parse(R"(["A", "99"])"));
    EXPECT_EQ(doc["city_numbers"], Json::parse(R"({"A": 99})"));
}

TEST_F(FluxoOrdem, SubidaPreviewAndOrder) {
    // The four lots cover the species spellings: "Suíno" and "SUINO" both pass, the empty one does
    // not. They also cover the colour choice by MARCA: a green mark, Matriz and none.
    records("Suíno", {{.ferro = "7", .curral = " 10 ", .marca = "porco verde", .especie = "Suíno", .observacoes = "ok"},
                      {.ferro = "8", .marca = "Matriz", .especie = "SUINO"},
                      {.ferro = "9", .marca = "", .especie = "Suíno"},
                      {.ferro = "10", .especie = ""}});
    const Json items = body(get("/api/subida/preview"))["items"];
    ASSERT_EQ(items.size(), 3u) << items.dump() << ": a row without species is dropped";
    // Blanks around the pen are trimmed and the mark is upper-cased, while the counts stay text as
    // stored.
    EXPECT_EQ(items[0], Json::parse(R"({"curral": "10", "ferro": "7", "machos": "2", "femeas": "3", "total": "5",
                                        "observacao": "ok", "marca": "PORCO VERDE", "color": "#C1E1C1"})"));
    // "Matriz" gets its colour although it is not written in capitals; the blank mark below gets
    // white.
    EXPECT_EQ(items[1]["color"], "#FFF9C4");
    EXPECT_EQ(items[2]["color"], "#ffffff");

    const fs::path file = config::get_company_subida_order_path();
    // With no file yet, the order reads as an empty list.
    EXPECT_EQ(body(get("/api/subida/order")), Json::array());
    ASSERT_EQ(post("/api/subida/order", R"({"order": []})").status, 200);
    EXPECT_FALSE(fs::exists(file)) << "an empty order changes nothing";
    ASSERT_EQ(post("/api/subida/order", R"({"order": [{"ferro": "8"}, {"ferro": "7"}]})").status, 200);
    EXPECT_EQ(body(get("/api/subida/order")), Json::parse(R"([{"ferro": "8"}, {"ferro": "7"}])"));
    // A body without "order" is accepted as well, and the stored list survives it.
    ASSERT_EQ(post("/api/subida/order", R"({})").status, 200);
    EXPECT_EQ(body(get("/api/subida/order")), Json::parse(R"([{"ferro": "8"}, {"ferro": "7"}])"));
}

TEST_F(FluxoOrdem, SubidaRegisterMovesLotsToTheScale) {
    Json many = Json::array();
    // Each of the 2001 entries has the same fields as a good lot, so their number is what gets
    // this body refused.
    for (int i = 0; i < 2001; ++i) many.push_back({{"curral", "1"}, {"ferro", "7"}, {"quantidade", "1"}});
    // The other bodies fail by shape: an object in place of the list, a list with nothing in it,
    // and an entry that is no object.
    for (const std::string& refused : {std::string("{}"), std::string("[]"), std::string("[1]"), many.dump()}) {
        const auto r = post("/api/subida/register", refused);
        EXPECT_EQ(r.status, 400) << refused.substr(0, 40);
        EXPECT_EQ(body(r), Json::parse(R"({"success": false, "message": "Dados inválidos"})"));
    }

    // The second lot leaves out p_destino and observacao, which must not get it refused.
    const auto r = post("/api/subida/register", R"([{"curral": "10", "ferro": "7", "quantidade": "30", "p_destino": "",
                                                    "observacao": ""},
                                                   {"curral": "11", "ferro": "8", "quantidade": "20"}])");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["success"], true);
    // One registration has to reach both the entry table and the session table, with the lots in
    // the order sent. ORIGEM is built from the pen: "10" becomes "SUBIDA - 10".
    for (const auto& file : {config::get_company_balanca_entrada_path(), config::get_company_balanca_session_path()}) {
        ASSERT_TRUE(file);
        const auto read = database::safe_read_csv(*file);
        ASSERT_TRUE(read.ok) << file->string();
        std::vector<std::string> origins;
        for (std::size_t i = 0; i < read.table.row_count(); ++i) origins.push_back(read.table.get(i, "ORIGEM"));
        EXPECT_EQ(origins, (std::vector<std::string>{"SUBIDA - 10", "SUBIDA - 11"})) << file->string();
    }
}

TEST_F(FluxoOrdem, BrandRegisterRoutes) {
    EXPECT_EQ(body(get("/api/config/ferros_cidade")), Json::array());
    // The entries hold the awkward forms: a brand with ".0", a brand stored as a number, one city
    // spelled two ways, and an entry without a city.
    const Json stored = Json::parse(R"([{"cidade": "Serrinha - BA", "ferros": ["1", "2.0", 3]},
                                        {"cidade": "Ipirá", "ferros": ["4", "2"]},
                                        {"cidade": "serrinha", "ferros": ["5"]}, {"extra": true}])");
    register_brands(stored);
    EXPECT_EQ(body(get("/api/config/ferros_cidade")), stored) << "answered as stored";
    // The second route tidies the register. "serrinha" joins "Serrinha - BA" under the name seen
    // first, in capitals; the number 3 becomes "3"; "2.0" equals "2" and so goes to Ipirá, which
    // lists it later. The entry without a city is dropped.
    EXPECT_EQ(body(get("/api/ferros_cidade")), Json::parse(R"([{"cidade": "SERRINHA - BA", "ferros": ["1", "3", "5"]},
                              {"cidade": "IPIRÁ", "ferros": ["4", "2"]}])"))
        << "a brand under two cities counts under the later";

    // The routes differ on a damaged register: the one that answers it as stored reports an error,
    // the tidied one gives an empty list.
    write(config::get_company_ferros_path(), "[{quebrado");
    const auto r = get("/api/config/ferros_cidade");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(body(r).contains("error"));
    EXPECT_EQ(body(get("/api/ferros_cidade")), Json::array());
}

class FluxoOrdemHosted : public Orders {
protected:
    // Passing true makes the Reports constructor create company A, generate its token and speak
    // for it.
    FluxoOrdemHosted() : Orders(true) {}
};

// On the hosted server the order files are the company's own.
TEST_F(FluxoOrdemHosted, OrdersStayInTheCompanyFolder) {
    // No records are laid out here, so the post must succeed without a date to take a weekday
    // from.
    ASSERT_EQ(post("/api/descida/order", R"({"order": ["A"], "observacoes": "nota"})").status, 200);
    ASSERT_EQ(post("/api/subida/order", R"({"order": [{"ferro": "1"}]})").status, 200);
    const fs::path folder = config::get_company_data_dir(std::string("A"));
    EXPECT_TRUE(fs::exists(folder / "city_order_config.json"));
    EXPECT_TRUE(fs::exists(folder / "subida_order.json"));
    EXPECT_EQ(json_utils::read_text(folder / "current_observation.txt"), "nota");
    // Called directly and without headers, so the request names company A but carries no token.
    const auto unproven = test_support::http_get(server().url("/api/descida/order?company_id=A"));
    EXPECT_NE(unproven.status, 200) << "a company without its token is refused";
}

}  // namespace
