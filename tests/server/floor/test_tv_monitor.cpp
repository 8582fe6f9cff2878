// The TV monitor and the small floor routes over HTTP: closed cities (also
// changed by two processes at once), the monitored brands in every shape the
// closed-brands file has had, the principal app's list and the placeholders.

#include <signal.h>

#include <regex>
#include <thread>

#include "floor_fixture.hpp"
#include "server/services/floor/tv_monitor.hpp"
#include "support/process.hpp"

namespace {

using namespace floor_test;
namespace tv = server::floor::tv_monitor;
using test_support::write_file;

// Parsing an empty text would throw; a null value lets the comparison fail with a readable message
// instead.
Json body_of(const test_support::HttpResult& r) { return r.body.empty() ? Json() : Json::parse(r.body); }

class TvMonitor : public Floor {
protected:
    // Each change answers with the species' list after it, so one call both acts and shows its
    // effect. The status is not checked here.
    Json cities(const std::string& body) { return body_of(post("/api/tv/carros_fechados", body)); }
    fs::path closed_brands() { return config::get_company_ferros_fechados_path(); }
};

TEST_F(TvMonitor, ClosedCitiesAreKeptByCityKeyAndSpecies) {
    EXPECT_EQ(cities(R"({"action": "add", "cidade": " Barrocas - BA "})")["cidades"], Json({"Barrocas - BA"}));
    // The key ignores case and the " - BA" ending, so this is the same city as before: the list
    // keeps one entry and takes the newest spelling. The action is read in any case, and a body
    // without a species means cattle.
    EXPECT_EQ(cities(R"({"action": "ADD", "cidade": "BARROCAS"})"),
              (Json{{"success", true}, {"species", "Bovino"}, {"cidades", {"BARROCAS"}}}));
    cities(R"({"action": "add", "cidade": "Serrinha"})");
    // Goes into a list of its own; "SUINO" is stored and answered as "Suíno", as the second read
    // below shows.
    cities(R"({"species": "SUINO", "action": "add", "cidade": "Valente"})");
    EXPECT_EQ(body_of(get("/api/tv/carros_fechados?species=Bovino")),
              (Json{{"species", "Bovino"}, {"cidades", {"BARROCAS", "Serrinha"}}}));
    EXPECT_EQ(body_of(get("/api/tv/carros_fechados?species=Su%C3%ADno")),
              (Json{{"species", "Suíno"}, {"cidades", {"Valente"}}}));

    EXPECT_EQ(cities(R"({"action": "remove", "cidade": "barrocas"})")["cidades"], Json({"Serrinha"}));
    // Clearing needs no city and empties only the species named; the read that follows finds the
    // cattle list as it was.
    EXPECT_EQ(cities(R"({"species": "Suíno", "action": "clear"})")["cidades"], Json::array());
    EXPECT_EQ(body_of(get("/api/tv/carros_fechados"))["cidades"], Json({"Serrinha"}));
}

TEST_F(TvMonitor, ClosedCityChangesThatCannotBeMadeAreRefused) {
    // The file maps species to city key to the text shown. Filling only the pig list up to 1000
    // leaves the cattle cases to fail for their own reason and not for a full list.
    Json full = Json::object();
    for (int i = 0; i < 1000; ++i) full["CIDADE " + std::to_string(i)] = "Cidade " + std::to_string(i);
    write_file(config::get_company_carros_fechados_tv_path(), Json{{"Suíno", full}}.dump());
    struct Case {
        const char* name;
        Json body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"add without a city", {{"action", "add"}}, "Cidade obrigatória."},
        {"remove with a blank city", {{"action", "remove"}, {"cidade", "  "}}, "Cidade obrigatória."},
        {"unknown action", {{"action", "x"}, {"cidade", "Serrinha"}}, "Ação inválida."},
        {"city too long", {{"action", "add"}, {"cidade", std::string(121, 'a')}}, "Cidade inválida."},
        {"a species' 1001st city", {{"species", "Suíno"}, {"action", "add"}, {"cidade", "Nova"}}, "Cidade inválida."},
    };
    // Compared byte for byte after the loop, so a refused change may not even rewrite the file in
    // another layout.
    const std::string before = test_support::read_file(config::get_company_carros_fechados_tv_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post("/api/tv/carros_fechados", c.body.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r), (Json{{"error", c.error}}));
    }
    EXPECT_EQ(test_support::read_file(config::get_company_carros_fechados_tv_path()), before);
    // A city already closed may be typed again.
    EXPECT_EQ(cities(R"({"species": "Suíno", "action": "add", "cidade": "Cidade 7"})")["success"], true);
}

// The second process of the test below: 100 cities into the same program folder.
TEST(TvMonitorChild, DISABLED_AddsAHundredCities) {
    const char* dir = std::getenv("TV_APP_DIR");
    // Without the variable there is no shared folder to write to, for example when someone runs
    // the disabled tests by hand.
    if (!dir) GTEST_SKIP();
    test_support::TestEnv env;
    // The folder has to be set and the configuration reloaded before the first add, or the cities
    // would go to this process's own paths and the parent would miss them.
    env.set("TAVERNIL_APP_DIR", dir);
    config::reload();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(tv::set_carros_fechados(Json{{"action", "add"}, {"cidade", "Filho " + std::to_string(i)}}.dump(),
                                          std::nullopt)
                      .status,
                  200);
}

TEST_F(TvMonitor, TwoProcessesAddingAtOnceLoseNoCity) {
    const fs::path logs = test_support::make_temp_dir();
    // Starts this same test binary again. The child test is disabled in ordinary runs, so the flag
    // is needed as well as the filter, and TV_APP_DIR points it at the parent's folder.
    const auto child = test_support::start_process(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=TvMonitorChild.*"},
        {{"TV_APP_DIR", env.app_dir().string()}, {"SERVER_MODE", ""}}, logs.string());
    // Runs without waiting for the child, so both processes read and rewrite the one file. The
    // different prefixes keep the 200 keys apart: an overwritten change shows up as a missing
    // city.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(tv::set_carros_fechados(Json{{"action", "add"}, {"cidade", "Pai " + std::to_string(i)}}.dump(),
                                          std::nullopt)
                      .status,
                  200);
    const auto done = test_support::wait_process(child, 60);
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    // The exit code is also 0 when the child skips itself or the filter matches nothing, so the
    // text proves that the test really ran.
    EXPECT_NE(done.out.find("[  PASSED  ] 1 test"), std::string::npos) << done.out;
    EXPECT_EQ(body_of(get("/api/tv/carros_fechados"))["cidades"].size(), 200u);
    fs::remove_all(logs);
}

// ---- monitored brands ----

TEST(MonitoredBrands, EveryShapeOfTheClosedBrandsFile) {
    // bovino and suino hold the brands expected for each species, in the order of the document.
    struct Case {
        const char* name;
        Json document;
        std::vector<std::string> bovino, suino;
    };
    // Brands come out as trimmed text: " 650 " is "650", the number 701 is "701", and blank ones
    // are dropped. When the document maps brands to quantities, only the keys matter here.
    const std::vector<Case> cases = {
        {"list of objects (no species: cattle)",
         Json::parse(R"([{"ferro": "640"}, {"ferro": "700", "especie": "Suíno"}, {"ferro": " 650 ", "especie": "BOVINO"},
                          {"ferro": ""}])"),
         {"640", "650"},
         {"700"}},
        {"list of plain brands (any species)", Json::parse(R"(["640", " ", 701])"), {"640", "701"}, {"640", "701"}},
        {"species to brands", Json::parse(R"({"Bovino": ["640"], "SUINO": ["700", ""]})"), {"640"}, {"700"}},
        {"brand to quantity (cattle)", Json::parse(R"({"640": 3, "700": 2})"), {"640", "700"}, {}},
        {"not a document of brands", Json("640"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::monitored_brands(c.document, "Bovino"), c.bovino);
        EXPECT_EQ(tv::monitored_brands(c.document, "SUINO"), c.suino);
        EXPECT_EQ(tv::monitored_brands(c.document, "Suíno"), c.suino);
    }
}

TEST_F(TvMonitor, MonitoredBrandsCarryTheirCorralAndAnimals) {
    // With nothing monitored the answer has another shape: a message and empty lists, without
    // totals.
    EXPECT_EQ(body_of(get("/api/tv/ferros_monitorados")),
              (Json{{"species", "Bovino"},
                    {"ferros", Json::array()},
                    {"tabela_rows", Json::array()},
                    {"message", "Nenhum ferro monitorado no JSON principal."}}));

    write_file(closed_brands(), R"([{"ferro": "640"}, {"ferro": "650"}, {"ferro": "700", "especie": "Suíno"}])");
    // Brand 999 is not monitored and must stay out, while "640.0" has to match the monitored
    // "640".
    write_file(*config::get_csv_path("Bovino"),
               "FERRO,CURRAL,MACHOS,FÊMEAS,TOTAL,MARCA\r\n"
               "640.0,C1,,4,0,X\r\n"
               "999,C9,1,1,2,\r\n"
               "650,,x,2,5,Y\r\n"
               "640,C2,3,2,7,\r\n");
    // A blank count is 0, and a total of 0 gives way to males plus females: 0 + 4 = 4.
    const Json item1 = {{"ferro", "640"}, {"curral", "C1"}, {"machos", 0}, {"femeas", 4}, {"total", 4}, {"marca", "X"}};
    // A total that is not zero stands as written, 7, even though 3 + 2 is 5.
    const Json item2 = {{"ferro", "640"}, {"curral", "C2"}, {"machos", 3}, {"femeas", 2}, {"total", 7}, {"marca", ""}};
    // The "x" among the males sets all three figures to 0, the readable 2 and 5 included. A blank
    // corral becomes "-".
    const Json item3 = {{"ferro", "650"}, {"curral", "-"}, {"machos", 0}, {"femeas", 0}, {"total", 0}, {"marca", "Y"}};
    // Both 640 records come before 650, although the file has 650 between them.
    const Json items = {item1, item2, item3};
    // total_ferros counts the three records, not the two brands. In the table rows zero males or
    // females show as "-" but a zero total as "0", and the mark follows as a sixth cell without a
    // header. The sums are 4 + 7 + 0 = 11, 0 + 3 + 0 = 3 and 4 + 2 + 0 = 6.
    EXPECT_EQ(body_of(get("/api/tv/ferros_monitorados?species=Bovino")),
              (Json{{"species", "Bovino"},
                    {"total_ferros", 3},
                    {"ferros_monitorados", items},
                    {"ferros", items},
                    {"tabela_headers", {"CURRAL", "FERRO", "MACHOS", "FÊMEAS", "TOTAL"}},
                    {"tabela_rows",
                     {{"C1", "640", "-", "4", "4", "X"}, {"C2", "640", "3", "2", "7", ""}, {"-", "650", "-", "-", "0", "Y"}}},
                    {"resumo", {{"total_animais", 11}, {"total_machos", 3}, {"total_femeas", 6}}}}));

    // Pig brands without a pig record file: the answer without items.
    const Json pigs = body_of(get("/api/tv/ferros_monitorados?species=SUINO"));
    EXPECT_EQ(pigs["species"], "Suíno");
    // Brand 700 is monitored for pigs, yet the count is 0 because it has no record.
    EXPECT_EQ(pigs["total_ferros"], 0);
    EXPECT_EQ(pigs["resumo"], (Json{{"total_animais", 0}, {"total_machos", 0}, {"total_femeas", 0}}));
}

TEST_F(TvMonitor, ThePrincipalAppsClosedBrands) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file
        Json ferros;
    };
    // This route is stricter than the monitored list: plain brands are skipped, and so are entries
    // whose quantity is text or a fraction. A missing quantity counts as 0, which keeps 701.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, Json::array()},
        {"empty file", "", Json::array()},
        {"list", R"([{"ferro": "640", "quantidade": 3}, {"ferro": "700", "quantidade": "x"}, {"ferro": 701}, "plain",
                     {"ferro": "702", "quantidade": 2.5}])",
         Json::parse(R"([{"ferro": "640", "quantidade": 3}, {"ferro": "701", "quantidade": 0}])")},
        {"brand to quantity", R"({"640": 3, "650": 1})",
         Json::parse(R"([{"ferro": "640", "quantidade": 3}, {"ferro": "650", "quantidade": 1}])")},
        {"neither", R"("640")", Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Takes away the previous case's file. The error code absorbs the first round, when there
        // may be none to remove.
        fs::remove(closed_brands(), ec);
        if (c.file) write_file(closed_brands(), *c.file);
        const auto r = get("/api/principal/ferros_fechados");
        // Even a document of the wrong shape answers 200 with an empty list, never an error.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (Json{{"ferros", c.ferros}}));
    }
}

TEST_F(TvMonitor, PlaceholdersAndSmokeTests) {
    EXPECT_EQ(body_of(get("/api/teste_ferros")), (Json{{"message", "Rota API teste funcionando"}}));
    EXPECT_EQ(body_of(get("/api/tv/teste_ferros")), (Json{{"message", "Rota API TV teste funcionando"}}));
    const Json obs = body_of(get("/api/obs?type=latest"));
    EXPECT_EQ(obs["observation"], "Sistema operacional");
    // The time changes with each run, so only its shape is checked: day first, with seconds.
    EXPECT_TRUE(std::regex_match(obs["timestamp"].get<std::string>(), std::regex(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}$)")))
        << obs;
    EXPECT_EQ(body_of(post("/api/obs", R"({"observation": "linha\nfalsa"})")),
              (Json{{"success", true}, {"message", "Observacao salva"}}));
}

}  // namespace
