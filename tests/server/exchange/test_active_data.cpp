#include <chrono>

#include "core/config/config_species.hpp"
#include "exchange_fixture.hpp"
#include "store/records/db_curral.hpp"
#include "support/r2_fake.hpp"
#include "sync/r2_service.hpp"

namespace {

namespace fs = std::filesystem;
using exchange_test::DesktopExchange;
using exchange_test::HostedExchange;
using test_support::read_file;
using test_support::write_file;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Company "A" with its own object-storage copy on a loopback stand-in.
class ActiveData : public HostedExchange {
protected:
    ActiveData() {
        env.set("R2_API_BASE", fake.base());
        server::company_access::save_company_record(
            {{"company_id", "A"},
             {"r2_config", {{"account_id", "acc"}, {"api_token", "tok"}, {"bucket_name", "bkt"}}}});
        server::company_access::forget_registry_cache();
    }
    // Dereferences the lookup's result unchecked, so the name must be one get_csv_path accepts.
    fs::path record(const std::string& species) { return *config::get_csv_path(species, std::string("A")); }
    // Builds the key with the service's own object_key, so the object lies under the name the
    // server looks up, not under one spelled out here.
    void put_in_storage(const std::string& name, const std::string& bytes) {
        fake.put(r2_service::CloudflareR2Service::object_key(name, "BACKUP_A", "A"), bytes);
    }
    // The three values must equal account_id, bucket_name and api_token in the r2_config saved
    // above.
    test_support::R2Fake fake{"acc", "bkt", "tok"};
};

// The leading zeros of 007 show whether a value is kept as text: read as a number it would come
// back as 7.
const std::string kPigs = "DATA,FERRO,TOTAL\n15/12/2026,007,5\n";

// Covers three states in one status call: Bovino on disk, Suíno in storage alone, Ovino registered
// as a species but without a file anywhere.
TEST_F(ActiveData, StatusDownloadAndTheStorageCopy) {
    write_file(record("Bovino"), "FERRO\n1\n");
    ASSERT_TRUE(config::save_new_species("Ovino", std::string("A")));
    put_in_storage("CONTROLE_RASTREABILIDADE_SUINO.csv", kPigs);

    const Json status = body(get("/api/active-data/status"));
    ASSERT_TRUE(status.is_object()) << status.dump();
    // The file clock's epoch need not be the system clock's, so the time goes through to_sys
    // before it is compared with the Unix seconds in the status.
    const double bovino_mtime =
        std::chrono::duration<double>(
            fs::file_time_type::clock::to_sys(fs::last_write_time(record("Bovino"))).time_since_epoch())
            .count();
    EXPECT_DOUBLE_EQ(status.value("Bovino", 0.0), bovino_mtime);
    EXPECT_NEAR(status.value("Suíno", 0.0), now_seconds(), 5.0) << "only in storage: new";
    EXPECT_FALSE(status.contains("Ovino")) << "missing everywhere";

    const auto pigs = get("/api/active-data/Su%C3%ADno/download");
    ASSERT_EQ(pigs.status, 200) << pigs.body;
    EXPECT_EQ(pigs.body, kPigs);
    EXPECT_NE(pigs.header("content-type").find("text/csv"), std::string::npos);
    EXPECT_NE(pigs.header("content-disposition").find("CONTROLE_RASTREABILIDADE_SUINO.csv"), std::string::npos);
    // The download also wrote the storage copy to the local record path, byte for byte.
    EXPECT_EQ(read_file(record("Suíno")), kPigs) << "restored here";

    const auto sheep = get("/api/active-data/Ovino/download");
    EXPECT_EQ(sheep.status, 404);
    EXPECT_EQ(body(sheep), Json({{"detail", "Arquivo não encontrado"}}));
}

TEST_F(ActiveData, StatusWithEveryFileHereAsksNoStorage) {
    write_file(record("Bovino"), "FERRO\n1\n");
    write_file(record("Suíno"), kPigs);
    ASSERT_TRUE(server().ready());  // its start-up restore asks the storage, maybe still now
    int before = fake.requests();
    // One new request puts quiet back to 0, so six unchanged polls in a row are needed. The loop
    // leaves the settled count in before, which the check after the status call compares against;
    // without the wait a late restore request would be blamed on the status route.
    for (int quiet = 0; quiet < 6;) {  // until the restore has been quiet for 300 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = fake.requests();
        quiet = now == before ? quiet + 1 : 0;
        before = now;
    }
    const Json status = body(get("/api/active-data/status"));
    EXPECT_EQ(status.size(), 2u) << status.dump();
    EXPECT_EQ(fake.requests(), before);
}

TEST_F(ActiveData, RowsComeBackAsStored) {
    write_file(record("Suíno"), kPigs);
    EXPECT_EQ(body(get("/api/active-data/Su%C3%ADno")),
              Json::parse(R"([{"DATA": "15/12/2026", "FERRO": "007", "TOTAL": "5"}])"));
    write_file(record("Bovino"), "FERRO,CIDADE\n12,Feira de Santana\n13,\n");
    EXPECT_EQ(body(get("/api/active-data/Bovino")),
              Json::parse(R"([{"FERRO": "12", "CIDADE": "Feira de Santana"}, {"FERRO": "13", "CIDADE": ""}])"));
    // The literal is split after \xE7 because a hex escape takes in as many hex digits as follow,
    // and the "a" of "alo" is one. \xE3 needs no split, since "o" is not a hex digit.
    write_file(record("Bovino"),
               "FERRO,CIDADE\n12,S\xE3o Gon\xE7"
               "alo\n");
    EXPECT_EQ(body(get("/api/active-data/Bovino"))[0]["CIDADE"], "São Gonçalo") << "Latin-1";
    EXPECT_EQ(body(get("/api/active-data/Caprino")), Json::array()) << "missing";
    write_file(record("Bovino"), "");
    EXPECT_EQ(body(get("/api/active-data/Bovino")), Json::array()) << "empty";
}

TEST_F(ActiveData, FixedNamesAndTheCredential) {
    // Puts a record file at the path of a species called "status", so a species route that won
    // over the fixed one would answer with an array of rows instead of an object.
    write_file(record("status"), "FERRO\n1\n");
    EXPECT_TRUE(body(get("/api/active-data/status")).is_object()) << "the status route answers";
    EXPECT_EQ(body(get("/api/active-data/species")), Json({"Bovino", "Suíno"}));
    // Sent without any header, unlike the calls below: the column list needs no token.
    const auto columns = test_support::http_get(server().url("/api/active-data/columns"));
    EXPECT_EQ(columns.status, 200);
    EXPECT_EQ(body(columns), Json(db_curral::COLUNAS_CSV()));
    for (const std::string path : {"/api/active-data/status", "/api/active-data/Bovino", "/api/active-data/species"}) {
        const auto r = test_support::http_get(url(path), {"X-API-Token: outro"});
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(body(r), Json({{"detail", "Token de API inválido para esta empresa"}})) << path;
    }
}

TEST_F(ActiveData, SaveAllTotalsColumnsAndRefusals) {
    write_file(record("Bovino"), "DATA,FERRO,MACHOS,FEMEAS,TOTAL,OBS\n15/12/2026,1,1,1,2,x\n");
    // Expected totals, in row order: 3 + 2 = 5; 2.9 is cut to 2; with no counts given the sent
    // TOTAL 9 stays; "x" counts as 0 and the accented FÊMEAS gives 4; an empty count is 0 and -1.5
    // is cut toward zero to -1, where rounding down would give -2.
    const Json rows = Json::parse(R"([
        {"FERRO": "12", "MACHOS": "3", "FEMEAS": "2"},
        {"FERRO": "13", "MACHOS": "2.9"},
        {"FERRO": "14", "TOTAL": "9"},
        {"FERRO": " 15 ", "MACHOS": "x", "FÊMEAS": 4, "NOVA": "n"},
        {"FERRO": "007", "MACHOS": "", "FEMEAS": "-1.5", "DATA": "15/12/2026"}
    ])");
    const auto saved = post("/api/active-data/Bovino/save-all", rows.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(body(saved), Json({{"status", "success"}}));
    const Json back = body(get("/api/active-data/Bovino"));
    ASSERT_EQ(back.size(), 5u) << back.dump();
    const std::vector<std::string> totals = {"5", "2", "9", "4", "-1"};
    for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(back[i]["TOTAL"], totals[i]) << i;
    EXPECT_EQ(back[4]["FERRO"], "007");
    // Looks at the first row, which sent neither OBS nor NOVA: a key found in one row becomes a
    // column of the whole table, and a column of the old file survives even when no row sends it.
    std::vector<std::string> keys;
    for (const auto& [k, v] : back[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"DATA", "FERRO", "MACHOS", "FEMEAS", "TOTAL", "OBS", "FÊMEAS", "NOVA"}))
        << "the file's columns kept in order, new keys after";

    const std::string before = read_file(record("Bovino"));
    // FERRO plus C0 to C63 makes 65 keys, one above the limit of 64.
    std::string wide = "{\"FERRO\": \"1\"";
    for (int i = 0; i < 64; ++i) wide += ", \"C" + std::to_string(i) + "\": \"\"";
    wide += "}";
    struct Case {
        const char* name;
        std::string body;
        std::string detail;
    } refusals[] = {
        {"a blank brand", R"([{"FERRO": "12"}, {"FERRO": "  ", "MACHOS": "1"}])",
         "O campo Ferro é obrigatório em cada linha."},
        {"no brand", R"([{"MACHOS": "1"}])", "O campo Ferro é obrigatório em cada linha."},
        {"too many columns", "[" + wide + "]", "Colunas demais: no máximo 64."},
        {"a long key", "[{\"FERRO\": \"1\", \"" + std::string(65, 'K') + "\": \"\"}]",
         "Nome de coluna longo demais: no máximo 64 bytes."},
        {"not a list", R"({"FERRO": "1"})", "Envie uma lista de linhas."},
    };
    // In the blank brand case the first row is valid, so the unchanged file also shows that a bad
    // row refuses the whole list and not just itself.
    for (const auto& c : refusals) {
        const auto r = post("/api/active-data/Bovino/save-all", c.body);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(body(r), Json({{"detail", c.detail}})) << c.name;
        EXPECT_EQ(read_file(record("Bovino")), before) << c.name;
    }

    // An empty list is a valid save that removes the rows, unlike the refusals above.
    ASSERT_EQ(post("/api/active-data/Bovino/save-all", "[]").status, 200);
    EXPECT_EQ(body(get("/api/active-data/Bovino")), Json::array());
    EXPECT_EQ(read_file(record("Bovino")).substr(0, 15), "DATA,FERRO,MACH") << "header kept";
}

TEST_F(DesktopExchange, ActiveDataOfTheDesktopNeedsThePairedToken) {
    write_file(*config::get_csv_path("Bovino"), "FERRO\n1\n");
    EXPECT_EQ(body(get("/api/active-data/Bovino")), Json::parse(R"([{"FERRO": "1"}])"));
    // Suíno has no file here, so the status holds Bovino alone.
    EXPECT_EQ(body(get("/api/active-data/status")).size(), 1u);
    const auto refused = test_support::http_get(url("/api/active-data/Bovino"), {"X-API-Token: outro"});
    EXPECT_EQ(refused.status, 403);
}

}  // namespace
