// History record ids, report dates, the GTA change of a history row, the
// response cache, and the rewrite of one backup in a real SQLite file.

#include <gtest/gtest.h>

#include <thread>

#include "core/config/config.hpp"
#include "server/services/history_rows.hpp"
#include "store/sqlite_db.hpp"
#include "support/test_env.hpp"

namespace {

namespace hr = server::history_rows;
using server::history_rows::HistoryId;
using Json = nlohmann::json;

// Each id goes through the parser, then lists of ids go through the loader, which also requires
// them to name one backup. The error texts are compared whole, so rewording a message breaks this
// test.
TEST(HistoryIds, ParseAndRefuseWithTheirTexts) {
    struct Case {
        const char* id;
        const char* species;
        const char* ts;
        long long index;
        const char* error;
    };
    // A good id has four pieces parted by bars: prefix, species, timestamp and index. The prefix
    // matches in any case and blanks around pieces are dropped. A negative index is refused as a
    // bad identifier, while "um" and "1|2" are refused as a bad index: an extra bar counts against
    // the index, not against the number of pieces.
    const Case cases[] = {
        {"HIST|Suíno|2026-03-05 08:10:00#snapshot-20260305081000123456|0", "Suíno",
         "2026-03-05 08:10:00#snapshot-20260305081000123456", 0, ""},
        {"hist|Bovino|x|2", "Bovino", "x", 2, ""},
        {" HIST | Bovino | x | 7 ", "Bovino", "x", 7, ""},
        {"HIST|Bovino|x|-1", "", "", 0, "Identificador da pendência do histórico inválido."},
        {"HIST|Bovino||2", "", "", 0, "Identificador da pendência do histórico inválido."},
        {"HIST|Bovino|x", "", "", 0, "Identificador da pendência do histórico inválido."},
        {"REG|Bovino|x|1", "", "", 0, "Identificador da pendência do histórico inválido."},
        {"HIST|Bovino|x|1|2", "", "", 0, "Índice da pendência do histórico inválido."},
        {"HIST|Bovino|x|um", "", "", 0, "Índice da pendência do histórico inválido."},
        {"   ", "", "", 0, "Registro pendente não informado."},
    };
    for (const auto& c : cases) {
        HistoryId p = hr::_parse_history_pending_record_id(c.id);
        EXPECT_EQ(p.error, c.error) << c.id;
        // Refused ids stop here, so the empty species and timestamp in their table entries are
        // placeholders that are not compared.
        if (!p.ok()) continue;
        EXPECT_EQ(p.species, c.species) << c.id;
        EXPECT_EQ(p.ts, c.ts) << c.id;
        EXPECT_EQ(p.index, c.index) << c.id;
    }
    EXPECT_EQ(hr::_load_history_rows_for_pending_record_ids({}).error, "Nenhuma pendência resolvida foi informada.");
    // These ids differ in timestamp, which makes them two backups. The pair below shares "a" and
    // differs only in index, so both ids come back.
    EXPECT_EQ(hr::_load_history_rows_for_pending_record_ids({"HIST|Bovino|a|0", "HIST|Bovino|b|1"}).error,
              "Selecione pendências do mesmo backup para gerar os documentos.");
    auto one = hr::_load_history_rows_for_pending_record_ids({"HIST|Bovino|a|0", "HIST|Bovino|a|3"});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.ids.size(), 2u);
}

TEST(HistoryDates, FormsInOrderAndImpossibleDates) {
    struct Case {
        const char* text;
        const char* folder;
    };
    // With the year last, the day comes first: "5/3/2026" is 5 March and gives "2026-03-05". Text
    // after the date, such as a time or a snapshot suffix, is ignored. 31 February gives no date,
    // while 29 February passes because 2024 is a leap year.
    const Case cases[] = {{"2026-03-05 08:10:00#snapshot-20260305081000123456", "2026-03-05"},
                          {"5/3/2026", "2026-03-05"},
                          {"2026/03/05", "2026-03-05"},
                          {"05-03-2026T10:00", "2026-03-05"},
                          {"31/02/2026", ""},
                          {"29/02/2024", "2024-02-29"},
                          {"", ""},
                          {"ontem", ""}};
    for (const auto& c : cases) {
        auto d = hr::_parse_report_date_parts(c.text);
        // A missing date is compared as an empty folder, so an empty expectation in the table
        // means that the text must be refused.
        EXPECT_EQ(d ? d->folder : "", c.folder) << c.text;
    }
    EXPECT_EQ(hr::_parse_report_date_parts("2026/03/05")->printed, "05/03/2026");
    // The first argument is empty and the first row has no "data" key, so the date has to come
    // from the second row.
    auto [printed, folder] =
        hr::_resolve_report_folder_date("", Json::array({{{"x", 1}}, {{"data", "01/02/2025"}}}), "");
    EXPECT_EQ(printed, "01/02/2025");
    EXPECT_EQ(folder, "2025-02-01");
    // With no rows either, the date is taken from the timestamp in the third argument.
    EXPECT_EQ(hr::_resolve_report_folder_date("", Json::array(), "2024-12-31 x").second, "2024-12-31");
}

TEST(HistoryGta, KeepsTheFarmWhenThePayloadHasNone) {
    const Json row = {{"NOME DA FAZENDA", "Boa Vista"}, {"TIMESTAMP_GTA", ""}};
    // The payload names no farm. Runs of blanks and tabs inside its values shrink to one space and
    // the ends are trimmed, so "  12 \t 345 " is stored as "12 345".
    auto r = hr::_apply_gta_payload_to_history_row(row, {{"gta", "  12 \t 345 "}, {"municipio", " Cuiabá  MT "}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.row["NOME DA FAZENDA"], "Boa Vista");
    EXPECT_EQ(r.row["MUNICÍPIO (ORIGEM)"], "Cuiabá MT");
    // The number is written under all three spellings of the key, so a reader of any one of them
    // finds the same value.
    for (const char* k : {"G.T.A.", "G_T_A", "GTA"}) EXPECT_EQ(r.row[k], "12 345");
    EXPECT_EQ(r.row["TIMESTAMP_GTA"], "") << "a present stamp stays";
    EXPECT_FALSE(r.row["TIMESTAMP_MODIFICACAO"].get<std::string>().empty());
    // The summary reflects the payload, not the merged row: its farm is empty although the row
    // kept "Boa Vista".
    EXPECT_EQ(r.summary["fazenda"], "");
    EXPECT_EQ(row.size(), 2u) << "the given row is not changed";
    EXPECT_EQ(hr::_apply_gta_payload_to_history_row(row, {{"gta", " "}}).error, "Número da GTA obrigatório.");
}

TEST(HistoryCache, CopiesLifetimesAndTheCap) {
    // The cache is shared by the whole process, so entries left by other tests must go before
    // sizes and hits are checked.
    hr::_history_cache_invalidate();
    hr::_history_cache_set("history_data:BOVINO:ts:A", Json{{"rows", Json::array({1, 2})}}, 15);
    auto got = hr::_history_cache_get("history_data:BOVINO:ts:A");
    ASSERT_TRUE(got);
    (*got)["rows"].push_back(3);
    EXPECT_EQ(hr::_history_cache_get("history_data:BOVINO:ts:A")->at("rows").size(), 2u)
        << "a caller's change never reaches the cache";
    // An entry with a lifetime of zero is already a miss on the next read.
    hr::_history_cache_set("history_dates:BOVINO:10:A", 1, 0);
    EXPECT_FALSE(hr::_history_cache_get("history_dates:BOVINO:10:A"));
    hr::_history_cache_set("gta_parse:x:A", 1, 300);
    // Invalidating by prefix drops the history entries and spares the "gta_parse" one, which is
    // not under the history prefixes.
    hr::_history_cache_invalidate(hr::HISTORY_PREFIXES);
    EXPECT_FALSE(hr::_history_cache_get("history_data:BOVINO:ts:A"));
    EXPECT_TRUE(hr::_history_cache_get("gta_parse:x:A"));

    // A flood of entries that expire almost at once must not push the cache over its cap.
    for (int i = 0; i < 10000; ++i) hr::_history_cache_set("history_search:K" + std::to_string(i) + ":A", i, 0.000001);
    EXPECT_LE(hr::_history_cache_size(), hr::HISTORY_CACHE_MAX);
    for (int i = 0; i < 3000; ++i) hr::_history_cache_set("history_search:L" + std::to_string(i) + ":A", i, 60);
    // The size equals the cap only because the 3,000 long-lived entries are enough to fill it. A
    // cap raised beyond that needs a longer loop above.
    EXPECT_EQ(hr::_history_cache_size(), hr::HISTORY_CACHE_MAX);
    EXPECT_TRUE(hr::_history_cache_get("history_search:L2999:A")) << "the newest entries stay";
    hr::_history_cache_invalidate();
}

TEST(HistoryCache, HostedKeysWithoutACompanyAreNeverStored) {
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    // The last piece of the key is the company. Here it is empty, so in hosted mode the entry is
    // dropped instead of being shared between companies; the same key ending in "A" is kept.
    hr::_history_cache_set("history_data:BOVINO:ts:", 1, 15);
    EXPECT_FALSE(hr::_history_cache_get("history_data:BOVINO:ts:"));
    hr::_history_cache_set("history_data:BOVINO:ts:A", 1, 15);
    EXPECT_TRUE(hr::_history_cache_get("history_data:BOVINO:ts:A"));
    hr::_history_cache_invalidate();
}

// A history database with one backup of three pig rows, stored as "Suíno".
class HistoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        config::reload();
        path = config::get_company_db_path(std::nullopt);
        std::filesystem::create_directories(path.parent_path());
        // The table is created without IF NOT EXISTS, so a file left by an earlier run would make
        // SetUp fail.
        std::filesystem::remove(path);
        auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadWriteCreate);
        // The primary key allows one record per timestamp and species; the rows of a backup live
        // together as one JSON array in dados_json.
        db.exec(
            "CREATE TABLE historico_lotes (ts_referencia TEXT, data_lote TEXT, especie TEXT, dados_json TEXT, "
            "data_atualizacao TEXT, PRIMARY KEY (ts_referencia, especie))");
        auto st = db.prepare("INSERT INTO historico_lotes VALUES ('ts1', '2026-03-05', 'Suíno', ?1, '')");
        st.bind(1, R"([{"FERRO": "A"}, {"FERRO": "B"}, {"FERRO": "C"}])");
        st.run();
    }
    void TearDown() override {
        std::filesystem::remove(path);
        config::reload();
    }
    // Reads through a connection of its own, so it sees what was committed to the file and not the
    // state of a writer.
    Json rows() {
        auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadOnly);
        auto st = db.prepare("SELECT dados_json FROM historico_lotes WHERE ts_referencia = 'ts1'");
        st.step();
        return Json::parse(st.column_text(0));
    }
    std::filesystem::path path;
};

TEST_F(HistoryFile, RewriteMatchesTheSpeciesWithoutAccentsAndInvalidatesTheCache) {
    hr::_history_cache_set("history_data:SUINO:ts1:", Json::array(), 15);
    // The given array replaces the stored one whole: three rows become one.
    auto r = hr::_persist_history_rows("SUINO", "ts1", Json::array({{{"FERRO", "Z"}}}));
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Atualizado no SQLite.");
    EXPECT_EQ(rows(), Json::array({{{"FERRO", "Z"}}}));
    EXPECT_FALSE(hr::_history_cache_get("history_data:SUINO:ts1:"));
    auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadOnly);
    // SetUp creates no index by name, and the one SQLite makes for the primary key starts with
    // "sqlite_autoindex", so the two counted here come from the rewrite.
    auto st =
        db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_historico_lotes_%'");
    st.step();
    EXPECT_EQ(st.column_int(0), 2);

    // The timestamp exists but not for this species, so the call fails instead of inserting a new
    // record.
    auto missing = hr::_persist_history_rows("Bovino", "ts1", Json::array());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "Registro do histórico não encontrado para essa espécie/data.");
}

TEST_F(HistoryFile, TwoUsersChangingOneBackupBothKeepTheirRow) {
    // Builds a change that receives the stored rows and returns them with one GTA set. Passing a
    // function instead of a finished array lets each write start from the current rows; an array
    // read earlier would put back the other user's old row.
    auto set_gta = [](int index, const std::string& gta) {
        return [index, gta](Json rows) {
            rows[index]["G.T.A."] = gta;
            return rows;
        };
    };
    std::vector<std::thread> users;
    for (int u = 0; u < 2; ++u)
        users.emplace_back([&, u] {
            // Repeating the write makes it likely that the two threads overlap. Each touches only
            // the row of its own number.
            for (int i = 0; i < 25; ++i) {
                auto r = hr::_persist_history_rows("Suíno", "ts1", set_gta(u, "GTA-" + std::to_string(u)));
                // A failed ASSERT returns from this lambda only, so that thread ends its loop
                // early and the join below still completes.
                ASSERT_TRUE(r.ok) << r.message;
            }
        });
    for (auto& t : users) t.join();
    const Json stored = rows();
    EXPECT_EQ(stored[0]["G.T.A."], "GTA-0");
    EXPECT_EQ(stored[1]["G.T.A."], "GTA-1");
    // Neither thread touches the third row, so it shows that rewriting the whole array loses
    // nothing.
    EXPECT_EQ(stored[2]["FERRO"], "C");
}

TEST(HistoryPersist, HostedWithoutACompanyFindsNoDatabase) {
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    // The setting has to be in place before the reload for the lookup of the database path to see
    // hosted mode.
    config::reload();
    auto r = hr::_persist_history_rows("Bovino", "ts", Json::array());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Banco histórico não encontrado.");
    // Cleared and reloaded again so that hosted mode does not carry over into later tests of this
    // process.
    env.set("SERVER_MODE", "");
    config::reload();
}

}  // namespace
