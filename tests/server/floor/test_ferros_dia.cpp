// The brands of the day over history databases written by the store's snapshot
// writer: base numbers, animals and goal per species, the day's extras, the
// day file, and the two routes over loopback HTTP.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "floor_fixture.hpp"
#include "server/services/company_access.hpp"
#include "server/services/r2_sync.hpp"
#include "store/sqlite_db.hpp"
#include "support/http_client.hpp"

namespace {

namespace fd = server::floor::ferros_dia;
namespace fs = std::filesystem;
using floor_test::kDay;
using floor_test::Rec;
using test_support::read_file;
using test_support::write_file;

Json parse(const std::string& text) { return Json::parse(text); }

// The inode is kept beside the bytes because a file replaced by a new one with the same text would
// look unchanged if only the text were compared.
struct FileStamp {
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const fs::path& p) {
    // Zeroed before the call, so a path that cannot be read by stat gives inode 0 and not a
    // leftover value.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_ino, read_file(p)};
}

// Both paths are built from the names the service itself hands out for kDay, so a test writes
// extras where the service looks for them and reads the day file where it puts it.
class BrandsOfTheDay : public floor_test::Floor {
protected:
    fs::path day_file() const { return data() / fd::snapshot_file_name(kDay); }
    fs::path extras_file() const { return data() / fd::extras_file_name(kDay); }
};

TEST_F(BrandsOfTheDay, NewestSnapshotGivesBasesAnimalsAndGoalFromTheCacheAlike) {
    // 702 has a total of 0, so its two further counts stand in: 3 + 4 = 7. The goal is the sum
    // over the brands, 12 + 7 = 19.
    snapshot("Bovino", {{"640", "12"}, {"702", "0", "3", "4"}});
    const fs::path db = config::get_company_db_path(std::nullopt);
    // Taken before the first call, so that the comparison at the end of the test covers each read
    // made in between.
    const std::string db_before = read_file(db);
    const Json expected = parse(R"({"data": "2026-12-15", "species": {"BOVINO": ["640", "702"]},
        "quantidades": {"BOVINO": {"640": 12, "702": 7}}, "meta": {"BOVINO": 19}, "from_backup": true})");
    EXPECT_EQ(*fd::ferros_validos_do_dia(), expected);

    const Json file = parse(read_file(day_file()));
    EXPECT_EQ(file["species"], expected["species"]);
    EXPECT_EQ(file["meta"], expected["meta"]);
    EXPECT_NE(file["source_max_ts"].get<std::string>().find("#snapshot-"), std::string::npos);
    EXPECT_NE(read_file(day_file()).find("\n  \"data\""), std::string::npos) << "indent of 2";

    // Drops what the first call left in memory, so the next answer has to be worked out again. The
    // 5 extra animals then raise the goal from 19 to 24, while the brands and their quantities
    // stay as they were.
    fd::forget_cache();
    write_file(extras_file(), R"({"BOVINO": 5})");
    Json with_extras = expected;
    with_extras["meta"]["BOVINO"] = 24;
    EXPECT_EQ(*fd::ferros_validos_do_dia(), with_extras) << "first call";
    // Stamped between the two calls: the second one must neither change the text nor put a new
    // file in its place.
    const FileStamp written = stamp(day_file());
    EXPECT_EQ(*fd::ferros_validos_do_dia(), with_extras) << "from the cache";
    EXPECT_EQ(stamp(day_file()), written) << "an unchanged snapshot leaves the day file alone";
    EXPECT_EQ(read_file(db), db_before) << "the history database is only read";
}

TEST_F(BrandsOfTheDay, RecordRulesForBaseNumbersAndAnimals) {
    // Each record holds the brand, its total and, where given, males and females. Every row here
    // tries one rule of reading, and the blank brand carries 50 animals so that counting it by
    // mistake would show clearly in the goal.
    snapshot("Bovino", {
                           {"640--1", "2"},
                           {"640--2", "3"},
                           {"1000", "4"},
                           {"1234.0", "1"},
                           {"  77  ", "-5"},
                           {"--9", "1"},
                           {"88", "12,7"},
                           {"99", "", "2", "1"},
                           {"", "50"},
                       });
    const Json got = *fd::ferros_validos_do_dia();
    // In text order "-" comes before the digits and "1000" before "640". "--9" has nothing in
    // front of its dashes, so it stays whole and is not cut to an empty base; "1234.0" loses its
    // decimal part and "  77  " its blanks.
    EXPECT_EQ(got["species"]["BOVINO"], parse(R"(["--9", "1000", "1234", "640", "77", "88", "99"])"))
        << "bases unique and sorted as text";
    const Json& q = got["quantidades"]["BOVINO"];
    EXPECT_EQ(q["640"], 5) << "640--1 and 640--2 count under 640";
    EXPECT_EQ(q["77"], 0) << "a negative quantity lists the brand with 0";
    EXPECT_EQ(q["88"], 12) << "comma decimal cut toward zero";
    EXPECT_EQ(q["99"], 3) << "males plus females without a total";
    // The sum is 26. The -5 of brand 77 enters as 0 and does not lower the goal, and the 12,7 of
    // brand 88 enters as 12.
    EXPECT_EQ(got["meta"]["BOVINO"], 5 + 4 + 1 + 0 + 1 + 12 + 3) << "a record without a brand counts nothing";
}

TEST_F(BrandsOfTheDay, ANewerSnapshotReplacesTheListAndRewritesTheDayFile) {
    snapshot("Bovino", {{"640", "12"}});
    snapshot("Suíno", {{"5", "30"}});
    EXPECT_EQ((*fd::ferros_validos_do_dia())["species"], parse(R"({"BOVINO": ["640"], "SUINO": ["5"]})"));
    // Kept as text and later compared as text, so the marker must grow in plain string order
    // whenever a newer snapshot comes in.
    const std::string first_ts = parse(read_file(day_file()))["source_max_ts"];

    // Only cattle get a second snapshot. The pig's older one must still count, so the newest is
    // chosen for each species and not once for the whole table; the old cattle brand 640
    // disappears and is not merged with 650.
    snapshot("Bovino", {{"650", "8"}});
    const Json got = *fd::ferros_validos_do_dia();
    EXPECT_EQ(got["species"], parse(R"({"BOVINO": ["650"], "SUINO": ["5"]})")) << "each species' newest snapshot";
    EXPECT_EQ(got["meta"], parse(R"({"BOVINO": 8, "SUINO": 30})"));
    const Json file = parse(read_file(day_file()));
    EXPECT_EQ(file["species"], got["species"]);
    EXPECT_GT(file["source_max_ts"].get<std::string>(), first_ts);

    // A history correction rewrites the newest snapshot's records in place.
    {
        // The connection lives in its own block, so it is closed before the service reads the file
        // again.
        auto db = sqlite_db::Database::open(config::get_company_db_path(std::nullopt), sqlite_db::OpenMode::ReadWrite);
        // ts_referencia keeps its value and only dados_json and data_atualizacao change. A cache
        // that looked at the newest reference alone would go on answering 650, so the update has
        // to be noticed too.
        db.exec(
            "UPDATE historico_lotes SET dados_json = '[{\"FERRO\": \"651\", \"TOTAL\": \"2\"}]', "
            "data_atualizacao = '2026-12-15T11:00:00' WHERE especie = 'Bovino' AND ts_referencia = "
            "(SELECT MAX(ts_referencia) FROM historico_lotes WHERE especie = 'Bovino')");
    }
    EXPECT_EQ((*fd::ferros_validos_do_dia())["species"]["BOVINO"], parse(R"(["651"])"));
}

TEST_F(BrandsOfTheDay, SpeciesKeysFoldEverySpelling) {
    snapshot("Búfalo", {{"100", "2"}});
    // The two pig keys fold into one, 2 + 1 = 3. The 4.9 is cut to 4 and joins the 2 animals of
    // the snapshot, which gives 6, and the "7" is text and not a number, so cattle get no goal.
    write_file(extras_file(), R"({"Suíno": 2, "SUINO": 1, "bufalo": 4.9, "BOVINO": "7"})");
    const Json got = *fd::ferros_validos_do_dia();
    // Extras raise a goal but never list a brand: the pig has a goal of 3 and still no entry among
    // the species.
    EXPECT_EQ(got["species"], parse(R"({"BUFALO": ["100"]})"));
    EXPECT_EQ(got["meta"], parse(R"({"BUFALO": 6, "SUINO": 3})")) << "old keys folded, numbers only, fractions cut";

    // Adding reads the whole file, folds it and writes it back. The pig goes from 3 to 4, the 4.9
    // is stored as 4 and the text entry for cattle is gone.
    EXPECT_TRUE(fd::somar_extra_confirmado("Suíno", 1));
    EXPECT_EQ(parse(read_file(extras_file())), parse(R"({"BUFALO": 4, "SUINO": 4})")) << "written back folded";
    EXPECT_EQ(fd::_specie_key("Suíno"), "SUINO");
    EXPECT_EQ(fd::_specie_key("BOVINO"), "BOVINO");
}

TEST_F(BrandsOfTheDay, WithoutDatabaseOnlyTheExtrasAndNoDatabaseIsMade) {
    write_file(extras_file(), R"({"BOVINO": 5})");
    // The extras do not depend on a history, so the goal of 5 stands although no brand is known.
    // from_backup tells a caller that the list is empty for want of a snapshot.
    EXPECT_EQ(*fd::ferros_validos_do_dia(), parse(R"({"data": "2026-12-15", "species": {}, "quantidades": {},
        "meta": {"BOVINO": 5}, "from_backup": false})"));
    // SQLite can create a file that it is asked to open, so reading must not leave an empty
    // database behind.
    EXPECT_FALSE(fs::exists(config::get_company_db_path(std::nullopt)));

    // A database without the table reads the same.
    sqlite_db::Database::open(config::get_company_db_path(std::nullopt), sqlite_db::OpenMode::ReadWriteCreate)
        .exec("CREATE TABLE outra (x TEXT)");
    EXPECT_EQ((*fd::ferros_validos_do_dia())["from_backup"], false);
}

// Snapshot texts the desktop did not write itself, straight into the table.
TEST_F(BrandsOfTheDay, SnapshotTextsOfEveryShape) {
    // The escapes sit in raw strings, so the JSON reader has to resolve them: the first brand is
    // 640 and its 2 animals come from a key with an escaped letter. A text that breaks off is
    // dropped whole, even though its first record is complete.
    struct Case {
        const char* name;
        const char* dados_json;
        const char* species;  // the BOVINO list, "" for none
    } cases[] = {
        {"keys and values escaped", R"([{"FERRO": "6\u0034\u0030", "F\u00caMEAS": "2", "TOTAL": "0"}])", R"(["640"])"},
        {"a single object", R"({"FERRO": "640", "TOTAL": "1"})", R"(["640"])"},
        {"numbers, nesting and other values", R"([{"FERRO": 1234.0, "X": {"a": [1, {"b": null}]}}, 7, "x", null])",
         R"(["1234"])"},
        {"LOTE when FERRO is empty", R"([{"FERRO": "", "LOTE": "77"}, {"LOTE": null}])", R"(["77"])"},
        {"not JSON", R"([{"FERRO": "640"}, )", ""},
        {"a list of no records", R"([])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db_path = config::get_company_db_path(std::nullopt);
        // The cases share one path, so the database of the case before has to go; the table is
        // then created anew with a single row.
        fs::remove(db_path);
        {
            auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadWriteCreate);
            db.exec(
                "CREATE TABLE historico_lotes (ts_referencia TEXT, data_lote TEXT, especie TEXT, dados_json TEXT, "
                "data_atualizacao TEXT, PRIMARY KEY (ts_referencia, especie))");
            auto st = db.prepare("INSERT INTO historico_lotes VALUES (?1, '2026-12-15', 'Bovino', ?2, '')");
            // The case name becomes the reference, so each case has a newest snapshot of its own
            // and an answer kept from the case before cannot pass for this one.
            st.bind(1, std::string("ts-") + c.name).bind(2, c.dados_json);
            st.run();
        }
        const auto read = fd::_read_backup_ferros(db_path);
        const Json got = *fd::ferros_validos_do_dia();
        // An empty species text marks a case without usable records. The branches need no braces,
        // because the assertion macros of GoogleTest are built to stand in an if with an else.
        if (*c.species) EXPECT_EQ(got["species"]["BOVINO"], parse(c.species));
        else EXPECT_EQ(got["from_backup"], false) << got.dump();
        // The reference is reported even when the text beside it gave no brands, as with the
        // broken JSON and the empty list.
        EXPECT_EQ(read.max_ts, std::string("ts-") + c.name);
    }
    EXPECT_EQ(fd::_base_number("  "), std::nullopt);
}

TEST_F(BrandsOfTheDay, ConfirmationsFromThreadsAndProcessesAreAllCounted) {
    // Two spellings of one species are added at the same time. Both have to reach the same key, 3
    // + 4 = 7, and an addition that overwrote the other would leave 3 or 4.
    std::thread a([] { fd::somar_extra_confirmado("SUINO", 3); });
    std::thread b([] { fd::somar_extra_confirmado("Suíno", 4); });
    a.join();
    b.join();
    EXPECT_EQ(fd::load_extras()["SUINO"], 7);
    // Zero counts as success and leaves the 7 as it is.
    EXPECT_TRUE(fd::somar_extra_confirmado("SUINO", 0)) << "nothing to add";
    EXPECT_EQ(fd::load_extras()["SUINO"], 7);

    // The channel servers are processes of their own.
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // Both threads are joined by now, so neither can hold a lock that the child would inherit
        // with nobody left to release it.
        pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = true;
            // The call stands before "&& ok", so all 100 additions are made even after one has
            // failed, and a single failure is still remembered. The child leaves through _exit,
            // which keeps it from running the fixture's cleanup a second time.
            for (int i = 0; i < 100; ++i) ok = fd::somar_extra_confirmado("BOVINO", 1) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code is how a child reports a failed addition, since its own memory is lost to
        // the parent.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two children with 100 additions each. One process overwriting the other's count would leave
    // less than 200, so the lock has to hold between processes and not just between threads.
    EXPECT_EQ(fd::load_extras()["BOVINO"], 200);
}

TEST_F(BrandsOfTheDay, RoutesOverHttp) {
    snapshot("Bovino", {{"640", "12"}});
    auto r = get("/api/ferros/dia");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body)["species"], parse(R"({"BOVINO": ["640"]})"));

    // Custom species are appended after the two built-in ones, with the name spelled as in the
    // file.
    write_file(data() / "especies_custom.json", R"([{"nome": "Ovino"}])");
    r = get("/api/species");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body), parse(R"(["Bovino", "Suíno", "Ovino"])"));
}

class HostedBrandsOfTheDay : public floor_test::Floor {
protected:
    HostedBrandsOfTheDay() : Floor(true) {
        // The registry cache belongs to the process, so it is emptied before company A is saved
        // and again in the destructor; otherwise companies could pass from one test to the next.
        // The record has to exist before a token is made for it.
        server::company_access::forget_registry_cache();
        server::company_access::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
        token = server::company_access::generate_company_api_token("A");
        config::ensure_company_dirs("A");
    }
    ~HostedBrandsOfTheDay() override { server::company_access::forget_registry_cache(); }
    std::string token;
};

TEST_F(HostedBrandsOfTheDay, OnlyAProvenCompanyAndOneStorageTryEveryFewMinutes) {
    // Sent without any company: the species list is open to such a caller, while the day's brands
    // are not.
    auto species = test_support::http_get(server().url("/api/species"));
    EXPECT_EQ(species.status, 200);
    EXPECT_EQ(parse(species.body), parse(R"(["Bovino", "Suíno"])"));
    auto dia = test_support::http_get(server().url("/api/ferros/dia?company_id=A"));
    EXPECT_NE(dia.status, 200) << "a company named without its token";
    // From here on the fixture's get() is answered for company A.
    speak_for("A", token);

    // Counts the recorded tries to fetch the history of A; the comparison gives 0 or 1, which is
    // added to n.
    auto count_tries = [] {
        int n = 0;
        for (const auto& c : server::r2_sync::recorded_calls()) n += c == "_ensure_local_db_from_r2(A)";
        return n;
    };
    // Calls may have been recorded before this point, so the test looks at the difference and not
    // at the total.
    const int before = count_tries();
    for (int i = 0; i < 3; ++i) {
        dia = get("/api/ferros/dia");
        ASSERT_EQ(dia.status, 200) << dia.body;
        EXPECT_EQ(parse(dia.body)["from_backup"], false);
    }
    EXPECT_EQ(count_tries() - before, 1) << "a company without a history database asks the storage once";

    // The wait between storage tries must not hide a database that has since appeared locally: the
    // next request already shows its brands.
    snapshot("Bovino", {{"640", "12"}}, "A");
    dia = get("/api/ferros/dia");
    EXPECT_EQ(parse(dia.body)["species"], parse(R"({"BOVINO": ["640"]})"));
    EXPECT_TRUE(fs::exists(config::company_folder("A") / fd::snapshot_file_name(kDay)));
}

}  // namespace
