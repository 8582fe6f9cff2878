// The daily goal ("Meta do dia"), the day's record total, the desktop total and
// the brands that remain to be weighed, over real record, scale, goal, register,
// closed-cities and history files.

#include "feed_fixture.hpp"
#include "floor_fixture.hpp"
#include "server/services/floor/metas.hpp"
#include "server/services/floor/scale_table_cache.hpp"
#include "server/services/server_misc.hpp"
#include "store/registers/ferros_cidade_store.hpp"

namespace {

namespace mt = server::floor::metas;
using floor_test::Floor;
using floor_test::Rec;

namespace fs = std::filesystem;
// The requests below name no company, and their answers are compared with this company's files, so
// it has to be the one such a request resolves to.
const std::string kCo = "PLANTA";

class Metas : public Floor {
protected:
    // The cached scale tables outlive a test, so they are dropped before and after each one.
    // Otherwise a table read from another test's files could be served here.
    Metas() { server::floor::scale_table_cache::forget(); }
    ~Metas() override { server::floor::scale_table_cache::forget(); }

    fs::path meta_file() { return config::get_company_meta_path(kCo); }
    Json meta_json() { return Json::parse(test_support::read_file(meta_file())); }
    void write_meta(const std::string& json) { test_support::write_file(meta_file(), json); }

    // The species' record file, rows of DATA, FERRO, ESPÉCIE and TOTAL.
    void records(const std::string& especie, const std::vector<std::vector<std::string>>& rows) {
        feed_test::write_csv(*config::get_csv_path(especie, kCo), {"DATA", "FERRO", "ESPÉCIE", "TOTAL"}, rows);
    }
    void internal_copy(const std::string& especie, const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows) {
        feed_test::write_csv(config::get_company_data_dir(kCo) / ("internal_copy_" + especie + ".csv"), header, rows);
    }
    // Scale rows of the brands, in the permanent scale file.
    void scale_rows(const std::vector<std::pair<std::string, std::string>>& ferro_especie) {
        std::vector<std::vector<std::string>> rows;
        // Each row carries today's date and 30 animals. The 30 is the same everywhere, so a test
        // can tell whether rows or animals were subtracted.
        for (const auto& [f, e] : ferro_especie) rows.push_back({"15/12/2026", f, e, "30"});
        feed_test::write_csv(*config::get_company_balanca_entrada_path(kCo), {"DATA", "FERRO", "ESPÉCIE", "TOTAL"},
                             rows);
    }
    void register_cities(const Json& entries) {
        // A failed ASSERT leaves only this helper and not the test that called it; the test is
        // marked as failed but runs on.
        ASSERT_TRUE(ferros_cidade::substituir(config::get_company_ferros_path(kCo), entries).ok);
    }
    Json restantes(const std::string& query) {
        auto r = get("/api/ferros-restantes?" + query);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns Json.
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body);
    }
};

// ---- the goal ----

TEST_F(Metas, TheBackupOfTheDayWinsOverATypedGoal) {
    // The snapshot sums to 100 + 20 = 120, unlike the typed 100, so the answer shows which source
    // was used.
    snapshot("Bovino", {{"640", "100"}, {"702", "20"}}, kCo);
    write_meta(R"({"BOVINO": {"meta": 100, "date": "2026-12-15"}})");
    EXPECT_EQ(mt::get_meta_visualizador("Bovino", kCo), 120);
    auto r = get("/api/meta-visualizador?species=Bovino");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"meta": 120})"));
}

TEST_F(Metas, WithoutABackupTheTypedGoalThenTheRecords) {
    // The cattle records add up to 30 + 7 = 37 over both days, so this last resort does not look
    // at the date either. The pig's 500 would stand out if species were mixed.
    records("Bovino", {{"15/12/2026", "640", "Bovino", "30"}, {"14/12/2026", "702", "Bovino", "7"}});
    records("Suíno", {{"15/12/2026", "5", "Suíno", "500"}});
    struct Case {
        const char* name;
        std::string meta_file;  // "": none
        std::string species;
        long long want;
    } cases[] = {
        {"a typed goal", R"({"BOVINO": {"meta": 100, "date": "2026-12-15"}})", "Bovino", 100},
        {"its date is not looked at", R"({"BOVINO": {"meta": 100, "date": "2026-12-14"}})", "Bovino", 100},
        {"an older file keyed by the pig's name", R"({"Suíno": {"meta": 40}})", "Suíno", 40},
        {"neither: the cattle records' total", "", "Bovino", 37},
        {"a goal of 0 is no goal", R"({"BOVINO": {"meta": 0}})", "Bovino", 37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one goal file, so it is removed first; a case with an empty text then
        // really runs without one. Removing a file that is not there is no error.
        fs::remove(meta_file());
        if (!c.meta_file.empty()) write_meta(c.meta_file);
        EXPECT_EQ(mt::get_meta_visualizador(c.species, kCo), c.want);
    }
}

TEST_F(Metas, SettingTheGoalKeysCattleAndPigsOnly) {
    // The entry with the underscore is no species. It is there to show that changing one goal
    // keeps whatever else the file holds.
    write_meta(R"({"BOVINO": {"meta": 80}, "SUINO": {"meta": 60}, "_last_daily_backup_date": "2026-12-14"})");

    // No "meta": the pig's goal is cleared, the rest kept.
    auto r = post("/api/meta", R"({"species": "Suíno"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"success": true})"));
    EXPECT_FALSE(meta_json().contains("SUINO"));
    EXPECT_EQ(meta_json()["BOVINO"]["meta"], 80);
    EXPECT_EQ(meta_json()["_last_daily_backup_date"], "2026-12-14");

    // Every species but the pig is cattle.
    EXPECT_EQ(post("/api/meta", R"({"meta": 150, "species": "Ovino"})").status, 200);
    // The goal for sheep is stored under BOVINO and replaces the 80. Asking for the sheep's goal
    // is folded the same way and so finds 150.
    EXPECT_EQ(meta_json()["BOVINO"]["meta"], 150);
    EXPECT_FALSE(meta_json().contains("OVINO"));
    EXPECT_EQ(Json::parse(get("/api/meta-visualizador?species=Ovino").body)["meta"], 150);

    // Not a whole number: the store's own text.
    const std::string store_text = database::set_daily_total("abc", "Bovino", kCo).message;
    r = post("/api/meta", R"({"meta": "abc"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"message", store_text}}));
    EXPECT_EQ(meta_json()["BOVINO"]["meta"], 150);

    // A species name of 101 characters is turned down before the goal of 1 can be stored.
    EXPECT_EQ(post("/api/meta", Json{{"meta", 1}, {"species", std::string(101, 'x')}}.dump()).status, 422);
}

// ---- the day's totals ----

TEST_F(Metas, TheDayTotalCountsTodaysRecordsInEitherDateForm) {
    // 5 and 3.9 give 8 with the fraction cut. Yesterday's 100 is left out, blanks around a date do
    // no harm, and a total that is no number adds nothing without spoiling the rest.
    records("Bovino", {{"15/12/2026", "640", "Bovino", "5"},
                       {" 2026-12-15 ", "702", "Bovino", "3.9"},
                       {"14/12/2026", "650", "Bovino", "100"},
                       {"15/12/2026", "660", "Bovino", "x"}});
    write_meta(R"({"BOVINO": {"meta": 20}})");
    auto r = get("/api/total-dia?species=Bovino");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"meta": 20, "realizado": 8})"));
}

TEST_F(Metas, AnUnreadableRecordFileCountsNothingAfterThreeReads) {
    // A directory in the file's place exists but cannot be read as a record file, which makes each
    // read fail without touching permissions.
    fs::create_directories(*config::get_csv_path("Bovino", kCo));
    int reads = 0;
    EXPECT_EQ(mt::realizado_do_dia("Bovino", kCo, &reads), 0);
    EXPECT_EQ(reads, 3);
    auto r = get("/api/total-dia");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["realizado"], 0);

    fs::remove(*config::get_csv_path("Bovino", kCo));
    // The counter is set anew by each call and not added to, so the 3 from before does not carry
    // over.
    EXPECT_EQ(mt::realizado_do_dia("Bovino", kCo, &reads), 0);
    EXPECT_EQ(reads, 1);  // a missing file is no failure
}

TEST_F(Metas, TheDesktopTotalLeavesTheScaleRowsOut) {
    // Only the first row counts. The second is another species, the third comes from the scale's
    // session file and the fourth has no numeric total, so the result is 12 and not 42.
    internal_copy("Bovino", {"FERRO", "ESPECIE", "TOTAL", "_SOURCE_FILE"},
                  {{"640", "Bovino", "12", "Bovino.csv"},
                   {"5", "Suíno", "40", "Suíno.csv"},
                   {"640", "Bovino", "30", "BALANCA_SESSION_CACHE.csv"},
                   {"650", "BOVINO", "abc", "Bovino.csv"}});
    auto r = get("/api/desktop-total?species=Bovino");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"meta": 12})"));

    // No copy: the merged record view, without the day's scale rows.
    fs::remove(config::get_company_data_dir(kCo) / "internal_copy_Bovino.csv");
    records("Bovino", {{"15/12/2026", "640", "Bovino", "9"}});
    // The merged view would hold 9 from the records and 20 from the scale; only the 9 may be
    // reported.
    feed_test::write_csv(*config::get_company_balanca_session_path(kCo), {"DATA", "FERRO", "ESPÉCIE", "TOTAL"},
                         {{"15/12/2026", "640", "Bovino", "20"}});
    EXPECT_EQ(Json::parse(get("/api/desktop-total?species=Bovino").body)["meta"], 9);
}

// ---- the brands that remain ----

TEST_F(Metas, WithABackupEachBaseNumberLosesOneAnimalPerScaleRow) {
    // 640 starts with 10 animals and loses one for each of the three rows of 640--2, which leaves
    // 7. 702 starts with 2, loses both to its two rows and drops out of the list.
    snapshot("Bovino", {{"640", "10"}, {"702", "2"}}, kCo);
    // Saved after the snapshot, so the history is already there when the copy is made.
    ASSERT_TRUE(database::save_internal_copy_for_apps("Bovino", kCo).ok);
    register_cities(Json::parse(R"([{"cidade": "Serrinha", "ferros": ["640", "702"]}])"));
    // Rows, not their animals: three rows of 30 take three of the ten.
    scale_rows(
        {{"640--2", "Bovino"}, {"640--2", "Bovino"}, {"640--2", "Bovino"}, {"702", "BOVINO"}, {"702", "Bovino"}});
    // The extra parameter t has no influence on the answer, and the city comes back in upper case.
    EXPECT_EQ(restantes("species=Bovino&t=123"),
              Json::parse(R"([{"cidade": "SERRINHA", "ferros": [{"ferro": "640", "quantidade": "7"}]}])"));
}

TEST_F(Metas, WithoutABackupAScaleRowSettlesOneRecordRowOfItsBrand) {
    // 702 has two rows, of 4 and 6 animals. Its single scale row settles the first one whole,
    // whatever weight of animals it names, and leaves the 6. The blank total of 999 still lists
    // the brand, with 0.
    records("Bovino", {{"15/12/2026", "702", "Bovino", "4"},
                       {"15/12/2026", "702", "Bovino", "6"},
                       {"15/12/2026", "999", "Bovino", ""},
                       {"15/12/2026", "800", "Bovino", "3"}});
    ASSERT_TRUE(database::save_internal_copy_for_apps("Bovino", kCo).ok);
    register_cities(
        Json::parse(R"([{"cidade": "Serrinha", "ferros": ["702"]}, {"cidade": "Alagoinhas", "ferros": ["800"]}])"));
    scale_rows({{"702", "Bovino"}});
    // Brands that no city claims are gathered under "Não Mapeado", which takes its place in the
    // alphabetical order and is not put last.
    EXPECT_EQ(restantes("species=Bovino"), Json::parse(R"([
        {"cidade": "ALAGOINHAS", "ferros": [{"ferro": "800", "quantidade": "3"}]},
        {"cidade": "Não Mapeado", "ferros": [{"ferro": "999", "quantidade": "0"}]},
        {"cidade": "SERRINHA", "ferros": [{"ferro": "702", "quantidade": "6"}]}])"));
    // The merged view on request gives the same.
    EXPECT_EQ(restantes("species=Bovino&desktop=true").size(), 3u);
}

TEST_F(Metas, EveryPigSpellingOnTheScaleCountsForThePig) {
    // Three record rows of one brand meet two pig rows on the scale, one without the accent and
    // one with a garbled letter. They settle the 30 and the 20, so 10 remain; if the cattle row
    // counted as well, nothing would be left.
    records(
        "Suíno",
        {{"15/12/2026", "5", "Suíno", "30"}, {"15/12/2026", "5", "SUINO", "20"}, {"15/12/2026", "5", "Suíno", "10"}});
    ASSERT_TRUE(database::save_internal_copy_for_apps("Suíno", kCo).ok);
    // The cattle row of brand 5 settles nothing of the pig.
    scale_rows({{"5", "suino"}, {"5", "Su\xC3\x83\xC2\xADno"}, {"5", "Bovino"}});
    EXPECT_EQ(restantes("species=Suíno"),
              Json::parse(R"([{"cidade": "Não Mapeado", "ferros": [{"ferro": "5", "quantidade": "10"}]}])"));
}

TEST_F(Metas, AClosedCityIsLeftOutWhateverTheRegisterWritesIt) {
    records("Bovino", {{"15/12/2026", "640", "Bovino", "4"}, {"15/12/2026", "702", "Bovino", "6"}});
    ASSERT_TRUE(database::save_internal_copy_for_apps("Bovino", kCo).ok);
    // The closed city is saved with a key and a written name that differ, and the register below
    // uses either of them or another form, so the comparison cannot rest on equal text.
    server::server_misc::_save_carros_fechados_tv(Json::parse(R"({"Bovino": {"BARROCAS": "Barrocas - BA"}})"), kCo);
    for (const char* written : {"BARROCAS", "Barrocas", "BARROCAS/BA", "Barrocas - BA"}) {
        SCOPED_TRACE(written);
        // Each pass replaces the whole register, so the spelling of the pass before does not
        // linger as a second city.
        register_cities(
            Json::array({{{"cidade", written}, {"ferros", {"640"}}}, {{"cidade", "Serrinha"}, {"ferros", {"702"}}}}));
        EXPECT_EQ(restantes("species=Bovino&exclude_closed=1"),
                  Json::parse(R"([{"cidade": "SERRINHA", "ferros": [{"ferro": "702", "quantidade": "6"}]}])"));
        // Without exclude_closed the closed city is still listed, which shows that the parameter
        // removed it and not a failed lookup.
        EXPECT_EQ(restantes("species=Bovino").size(), 2u);
    }
    // Closed for the pig only: the cattle group stays.
    server::server_misc::_save_carros_fechados_tv(Json::parse(R"({"Suíno": {"BARROCAS": "Barrocas"}})"), kCo);
    // This save took the place of the cattle entry, so no city is closed for cattle any more and
    // both groups are back.
    EXPECT_EQ(restantes("species=Bovino&exclude_closed=1").size(), 2u);
}

TEST_F(Metas, NoSourcesNoBrands) {
    // With no records, snapshot, scale rows or register the answer is still 200 with an empty
    // list, not an error.
    EXPECT_EQ(restantes("species=Bovino"), Json::array());
    EXPECT_EQ(get("/api/ferros-restantes?species=" + std::string(101, 'B')).status, 422);
}

}  // namespace
