// The history routes as the office and the traceability app reach them: over
// HTTP on loopback, a history database written by the store's snapshot writer
// (and rows of exact shape put in by hand), the hosted server reading through a
// paired desktop that runs in a process of its own.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <signal.h>

#include <barrier>
#include <set>
#include <thread>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "server/live_server.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_reads.hpp"
#include "server/services/history_rows.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"
#include "support/central_fake.hpp"
#include "support/fake_peer.hpp"
#include "support/gta_page.hpp"
#include "support/log_lines.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
namespace dr = server::desktop_relay;
using test_support::http_request;
using test_support::read_file;

// The desktop fixture saves this token with PLANTA. Its requests do not carry it by default; a
// test that needs a proven caller adds the header itself.
constexpr const char* kToken = "tok-planta";

// Seconds since the epoch, with fractions. The relay gets this function as its clock and
// register_desktop() stamps the base with it, so both times are on one scale.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A record of 05/03/2026 as the desktop's form saves it.
Json registro(const std::string& especie, const std::string& ferro, const std::string& gta, int machos = 3,
              int femeas = 2) {
    // The counts are kept as text and the total is worked out from them: the defaults 3 and 2 give
    // "3", "2" and "5". A test that needs a total at odds with its counts overwrites TOTAL
    // afterwards.
    return Json{{"HORA", "08:10"},
                {"CURRAL", "7"},
                {"FERRO", ferro},
                {"ESPÉCIE", especie},
                {"MACHOS", std::to_string(machos)},
                {"FÊMEAS", std::to_string(femeas)},
                {"TOTAL", std::to_string(machos + femeas)},
                {"NOME DA FAZENDA", "Fazenda Velha"},
                {"DATA", "05/03/2026"},
                {"G.T.A.", gta}};
}

// Hashes the whole file, so that two equal results around a request show that not one byte of the
// database changed.
std::string sha256_of(const fs::path& p) {
    const std::string bytes = read_file(p);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    // Two hex digits and the closing null that snprintf writes.
    char buf[3];
    for (unsigned char c : d) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return hex;
}

// A row of exact shape, beside what the snapshot writer writes.
void insert_snapshot(const fs::path& db_path, const std::string& ts, const std::string& especie, const Json& rows,
                     const std::string& date = "2026-03-05") {
    // The file may not exist yet, since several tests insert before anything else has written. The
    // open mode creates it, and the table has to be there before prepare(), because SQLite
    // compiles a statement against the existing schema.
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadWriteCreate);
    gestor_banco::_ensure_historico_table(db);
    auto st = db.prepare(
        "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    // A snapshot is one row however many records it has: the whole array goes into dados_json as
    // one text. The last number of a HIST id is a position in that array.
    st.bind(1, ts).bind(2, date).bind(3, especie).bind(4, rows.dump()).bind(5, "2026-03-05 18:00:00");
    st.run();
}

// Reads the row straight from the file, past the server and its cache, so a test sees what was
// really written. A ts with no row gives a null Json.
Json stored_rows(const fs::path& db_path, const std::string& ts) {
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
    auto st = db.prepare("SELECT dados_json FROM historico_lotes WHERE ts_referencia = ?1");
    st.bind(1, ts);
    return st.step() ? Json::parse(st.column_text(0)) : Json();
}

// The body is null when the response was empty, and a discarded value when it was not JSON, so bad
// text shows up as a failed comparison and not as a parse exception.
struct Answer {
    long status = 0;
    Json body;
};

// A server on loopback over a temporary data folder, a desktop paired with
// PLANTA (or, hosted, the company A with its token).
class HistoryApi : public ::testing::Test {
protected:
    // The order counts: the environment first, then the reloads that follow it, then the clearing
    // of what an earlier test left in the process, then the company with its token, and the server
    // last, built over that finished state.
    explicit HistoryApi(bool hosted = false) : hosted_(hosted) {
        env.set("SERVER_MODE", hosted ? std::optional<std::string>("1") : std::nullopt);
        env.set("SERVER_URL", central.url());
        env.set("RENDER_SERVER_URL", std::nullopt);
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        config::reload();
        database::reload_values();
        ca::forget_registry_cache();
        reset_state();
        if (hosted) {
            ca::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
            token = ca::generate_company_api_token("A");
            company = "A";
            config::ensure_company_dirs("A");
        } else {
            EXPECT_TRUE(secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", kToken}}));
            token = kToken;
            company = "PLANTA";
        }
        log_file = env.root() / "history.jsonl";
        env.set("LOG_FILE", log_file.string());  // the application configures its logs from it
        server = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(hosted)));
        EXPECT_TRUE(server->ready());
    }
    ~HistoryApi() override {
        // The server goes first, so that no request is being answered while the caches, the
        // relay's bases and the resolver hook are taken away under it.
        server.reset();
        reset_state();
        dr::_save_companies_desktop_bases(Json::object());
        http_client::set_resolver_hook({});
        config::reload();
        database::reload_values();
    }
    // Caches, relay state and the portal's wait scale belong to the process and not to the
    // fixture, so they are cleared both before and after each test. The scale of 1.0 undoes the
    // 0.01 that the GTA page test sets.
    static void reset_state() {
        server::history_rows::_history_cache_invalidate();
        server::history_reads::reset_for_tests();
        dr::reset_for_tests();
        dr::_save_companies_desktop_bases(Json::object());
        dr::set_clock_for_tests(now_s, [](double) {});
        server::gta_portal::set_retry_wait_scale_for_tests(1.0);
    }

    // Hosted, the history is that of company A; on the desktop there is one database and no
    // company is named.
    fs::path db() const {
        return config::get_company_db_path(hosted_ ? std::optional<std::string>("A") : std::nullopt);
    }

    Answer call(const std::string& method, const std::string& path, const Json& body = nullptr) {
        // The plant's own machine names its company; the hosted server wants its token too.
        std::vector<std::string> headers = {"Content-Type: application/json", "X-Company-Id: " + company};
        if (hosted_) headers.push_back("X-API-Token: " + token);
        // A null body, the default that get() relies on, is sent as no body at all instead of the
        // text "null".
        const auto r = http_request(method, server->url(path), body.is_null() ? "" : body.dump(), headers);
        return {r.status, r.body.empty() ? Json() : Json::parse(r.body, nullptr, false)};
    }
    Answer get(const std::string& path) { return call("GET", path); }
    Answer post(const std::string& path, const Json& body) { return call("POST", path, body); }

    // The records saved through the store, then snapshot by its writer; the
    // snapshot's ts.
    std::string snapshot(const std::string& especie, const std::vector<Json>& records) {
        const std::optional<std::string> who = hosted_ ? std::optional<std::string>("A") : std::nullopt;
        // The store calls below are given no company, so on the hosted server this scope is what
        // leads them to the files of A.
        company_context::CompanyContext scope(who);
        // Starts the species from an empty file, so that the snapshot holds just the records
        // passed in. The search tests depend on it: G3456 must find s1 and not s2, which is
        // written after it.
        if (auto file = config::get_csv_path(especie)) fs::remove(*file);
        for (const auto& r : records) EXPECT_TRUE(database::salvar_registro(r).ok);
        const auto saved = gestor_banco::salvar_consulta_historica(especie);
        EXPECT_TRUE(saved.ok) << saved.message;
        const auto list = gestor_banco::listar_backups();
        // The front of the list is taken as the snapshot just written, which holds as long as
        // listar_backups() gives the newest first.
        return list.empty() ? "" : list.front().ts_referencia;
    }

    // Reads the log again at each call and keeps the messages that begin with the given text, so
    // the size of the result tells how often something was logged so far. A line without a message
    // counts as empty.
    std::vector<std::string> log_messages(const std::string& starting) const {
        std::vector<std::string> out;
        for (const auto& l : test_support::json_lines(read_file(log_file))) {
            const std::string m = l.value("message", "");
            if (m.starts_with(starting)) out.push_back(m);
        }
        return out;
    }

    // Declared first and so destroyed last: members go in reverse order, and the server and the
    // fake central are gone before the temporary environment is.
    test_support::TestEnv env;
    test_support::CentralFake central;
    bool hosted_;
    std::string token, company;
    fs::path log_file;
    std::unique_ptr<test_server::LiveServer> server;
};

// Keeps the order of the answer, so one comparison checks both which snapshots came and how they
// were sorted. An error object in place of a list gives an empty result.
std::vector<std::string> ts_of(const Json& answer) {
    std::vector<std::string> out;
    if (answer.is_array())
        for (const auto& e : answer) out.push_back(e.value("ts", ""));
    return out;
}

// A ts holds spaces, colons and a '#'. Left unescaped, the '#' would begin the URL's fragment and
// the rest of the ts would not reach the server.
std::string q(const std::string& value) { return text::url_quote(value); }

// ---- reads ----

TEST_F(HistoryApi, DatesLimitTheirCountAndFindEverySpellingOfTheSpecies) {
    // There are 520 rows so that the cap of 500 is really met. The spellings alternate, 260 of
    // each, so neither one alone could fill the 500 that the capped case expects.
    for (int i = 0; i < 520; ++i) {
        char ts[32];
        // The zeros in front make the order of the texts the order of the numbers: "#0009" sorts
        // before "#0010", which "#9" and "#10" would not.
        std::snprintf(ts, sizeof ts, "2026-01-01 08:00:00#%04d", i);
        insert_snapshot(db(), ts, i % 2 ? "Suíno" : "SUINO", Json::array({registro("Suíno", "1", "")}));
    }
    insert_snapshot(db(), "2026-02-01 08:00:00#b", "BOVINO", Json::array({registro("Bovino", "1", "")}));
    // A snapshot with an empty list of records is still a date to list, and the Caprino case
    // counts it.
    insert_snapshot(db(), "2026-02-01 08:00:00#c", "Caprino", Json::array());

    struct Case {
        const char* name;
        std::string path;
        std::size_t count;
    };
    // Zero and negative limits fall back to 10, as if no limit were given, while 1000 is cut down
    // to 500. The species is given in other letter cases and with or without its accent, and finds
    // the same rows.
    const Case cases[] = {
        {"limit 0", "/api/history/dates?species=SUINO&limit=0", 10},
        {"negative limit", "/api/history/dates?species=Su%C3%ADno&limit=-3", 10},
        {"no limit", "/api/history/dates?species=suino", 10},
        {"above the cap", "/api/history/dates?species=SUINO&limit=1000", 500},
        {"Bovino finds BOVINO", "/api/history/dates?species=Bovino&limit=50", 1},
        {"another species only itself", "/api/history/dates?species=Caprino", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = get(c.path);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.size(), c.count);
    }
    // Rows 519 and 518 carry different spellings, "Suíno" and "SUINO", and share one date, so this
    // shows the two spellings merged into one list sorted by ts. The count is the number of
    // records inside the snapshot.
    const Answer newest = get("/api/history/dates?species=SUINO&limit=2");
    EXPECT_EQ(newest.body, (Json::parse(R"([{"ts": "2026-01-01 08:00:00#0519", "date": "2026-03-05", "count": 1},
                                             {"ts": "2026-01-01 08:00:00#0518", "date": "2026-03-05", "count": 1}])")));
}

TEST_F(HistoryApi, MissingOrBadParametersAre422AndAnOverlongQueryToo) {
    // One character to each side of the bound: 200 is accepted and 201 refused. The accepted one
    // answers 200 although no history database was made here, because a read without a file is an
    // empty list.
    const std::string q200(200, 'A'), q201(201, 'A');
    struct Case {
        const char* name;
        std::string path;
        long status;
    };
    const Case cases[] = {
        {"dates without species", "/api/history/dates", 422},
        {"limit not a number", "/api/history/dates?species=Bovino&limit=abc", 422},
        {"limit not whole", "/api/history/dates?species=Bovino&limit=1.5", 422},
        {"data without ts", "/api/history/data?species=Bovino", 422},
        {"search without query", "/api/history/search?species=Bovino", 422},
        {"query of 201 characters", "/api/history/search?species=Bovino&query=" + q201, 422},
        {"query of 200 characters", "/api/history/search?species=Bovino&query=" + q200, 200},
        {"status without job", "/api/history/pending/generate-docs/status", 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.path).status, c.status);
    }
}

TEST_F(HistoryApi, DataMatchesTheTsExactlyAndEveryReadOfNoFileOrTableIsAnEmptyList) {
    const std::string paths[] = {"/api/history/dates?species=Bovino", "/api/history/data?species=Bovino&ts=x",
                                 "/api/history/search?species=Bovino&query=F"};
    for (const auto& p : paths) {
        SCOPED_TRACE("no file " + p);
        const Answer a = get(p);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, Json::array());
    }
    {
        // A sound SQLite file that lacks just the history table. The block closes the connection
        // before the file is removed further down.
        auto empty = sqlite_db::Database::open(db(), sqlite_db::OpenMode::ReadWriteCreate);
        empty.exec("CREATE TABLE outra (x TEXT)");
    }
    for (const auto& p : paths) {
        SCOPED_TRACE("no table " + p);
        EXPECT_EQ(get(p).body, Json::array());
    }
    fs::remove(db());
    const std::string ts = snapshot("Bovino", {registro("Bovino", "7", ""), registro("Bovino", "12", "3456")});
    const Answer rows = get("/api/history/data?species=BOVINO&ts=" + q(ts));
    ASSERT_EQ(rows.body.size(), 2u) << rows.body.dump();
    EXPECT_EQ(rows.body[1]["FERRO"], "12");
    // One space more at the end of the ts finds nothing: unlike the species, the ts is compared as
    // it stands, with no trimming.
    EXPECT_EQ(get("/api/history/data?species=Bovino&ts=" + q(ts + " ")).body, Json::array());
    EXPECT_EQ(get("/api/history/data?species=Su%C3%ADno&ts=" + q(ts)).body, Json::array()) << "another species";
}

TEST_F(HistoryApi, ADamagedFileAnswersAnEmptyListAndIsLoggedOnceAMinute) {
    // These bytes lack the header of a SQLite file, so the failure comes from reading it and not
    // from a missing file or table.
    test_support::write_file(db(), std::string(4096, 'x'));
    // Each query is a cache key of its own, so each request has to go to the file again. Repeating
    // a single query could be answered from the cache, and the single log line would then prove
    // nothing.
    for (const char* query : {"A", "B", "C"}) {
        const Answer a = get(std::string("/api/history/search?species=Bovino&query=") + query);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, Json::array());
    }
    EXPECT_EQ(get("/api/history/dates?species=Bovino").body, Json::array());
    // Three searches and one list of dates met the damaged file, yet each of the two messages was
    // written once.
    EXPECT_EQ(log_messages("Erro ao ler o histórico: ").size(), 1u);
    EXPECT_EQ(log_messages("Fallback para SQLite em " + db().string()).size(), 1u);
}

// Four snapshots, s1 the oldest, whose FERRO and G.T.A. values are chosen to be mistaken for one
// another: 7, 07 and 70, then 12 and 120, and 12 with 3456 once in each order.
class HistorySearch : public HistoryApi {
protected:
    void SetUp() override {
        s1 = snapshot("Bovino", {registro("Bovino", "7", ""), registro("Bovino", "12", "3456")});
        s2 = snapshot("Bovino", {registro("Bovino", "07", "999"), registro("Bovino", "120", "")});
        s3 = snapshot("Bovino", {registro("Bovino", "3456", "12")});
        s4 = snapshot("Bovino", {registro("Bovino", "70", "SEM GTA")});
    }
    std::string s1, s2, s3, s4;
};

TEST_F(HistorySearch, EveryModeOverFourSnapshotsNewestFirst) {
    // F compares the whole FERRO without its leading zeros and in either letter case: F007 and f7
    // both find "7" in s1 and "07" in s2, but not "70" in s4. G does the same for the GTA number,
    // so G3456 finds s1 and not s3, where 3456 is the FERRO.
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    // S looks at records without a GTA and is content with part of the FERRO: S12 finds the "120"
    // of s2, but not the "12" of s1, which has a GTA. A pair matches either way round, so 12/3456
    // finds s1 and s3. In " / 999 /" the empty parts drop out and 999 is left. A bare F or G, and
    // MACHOS, find all four.
    const Case cases[] = {
        {"F007", {s2, s1}},
        {"f7", {s2, s1}},
        {"F", {s4, s3, s2, s1}},
        {"G3456", {s1}},
        {"S12", {s2}},
        {"MACHOS", {s4, s3, s2, s1}},
        {"G", {s4, s3, s2, s1}},
        {"12/3456", {s3, s1}},
        {"3456/12", {s3, s1}},
        {" / 999 /", {s2}},
        {"x'); DROP TABLE historico_lotes; --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = get("/api/history/search?species=Bovino&query=" + q(c.query));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(ts_of(a.body), c.expected);
    }
    // An entry of a search has the ts and the date but no count, unlike an entry of the dates
    // list.
    const Answer one = get("/api/history/search?species=Bovino&query=G3456");
    // The writer's day of the snapshot: that of its first record's time.
    EXPECT_EQ(one.body, (Json::array({{{"ts", s1}, {"date", s1.substr(0, 10)}}}))) << one.body.dump();
}

TEST_F(HistoryApi, ASearchReadsALongSnapshotToItsEndAndSkipsARowWithoutRecords) {
    // The one record that can match stands behind 1500 others, so a reader that stopped early
    // would miss it. Those have FERRO 100 to 149 and a GTA, so neither F4242 nor S42 can match
    // before the end.
    Json many = Json::array();
    for (int i = 0; i < 1500; ++i) many.push_back(registro("Bovino", std::to_string(100 + i % 50), "BA-1"));
    many.push_back(registro("Bovino", "4242", ""));
    ASSERT_GT(many.dump().size(), 200000u) << "several pieces of the reader";
    insert_snapshot(db(), "2026-03-05 08:00:00#longo", "Bovino", many);
    {
        // Written by hand because insert_snapshot() puts JSON text in dados_json, and here the
        // column has to be NULL. The row is also the newer of the two, yet it must neither end the
        // search nor be logged as an error.
        auto conn = sqlite_db::Database::open(db(), sqlite_db::OpenMode::ReadWrite);
        conn.exec(
            "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json) "
            "VALUES ('2026-03-06 08:00:00#nulo', '2026-03-06', 'Bovino', NULL)");
    }
    EXPECT_EQ(ts_of(get("/api/history/search?species=Bovino&query=F4242").body),
              (std::vector<std::string>{"2026-03-05 08:00:00#longo"}));
    EXPECT_EQ(ts_of(get("/api/history/search?species=Bovino&query=S42").body),
              (std::vector<std::string>{"2026-03-05 08:00:00#longo"}));
    // The last digit differs from the stored 4242, so the long text is read through without a
    // match and gives an empty list.
    EXPECT_EQ(get("/api/history/search?species=Bovino&query=F4243").body, Json::array());
    EXPECT_EQ(log_messages("Erro ao ler o histórico: ").size(), 0u);
}

TEST_F(HistorySearch, AQueryOfSqlTextReadsNothingAndLeavesTheFileAsItWas) {
    ASSERT_EQ(get("/api/history/dates?species=Bovino").body.size(), 4u);
    // The hash is taken after a first ordinary read, so that just the two requests with SQL text
    // lie between it and the second hash.
    const std::string before = sha256_of(db());
    const Answer a = get("/api/history/search?species=Bovino&query=" + q("x'); DROP TABLE historico_lotes; --"));
    EXPECT_EQ(a.body, Json::array());
    const Answer b = get("/api/history/data?species=" + q("Bovino' OR '1'='1") + "&ts=" + q("' OR '1'='1"));
    EXPECT_EQ(b.body, Json::array());
    EXPECT_EQ(sha256_of(db()), before);
    // Without this the last request would repeat the first one's key and could be answered from
    // the cache, saying nothing about the table in the file.
    server::history_rows::_history_cache_invalidate();
    EXPECT_EQ(get("/api/history/dates?species=Bovino").body.size(), 4u);
}

TEST_F(HistoryApi, AnswersComeFromTheCacheUntilAWriteAndTheFallbackIsLoggedOnce) {
    const std::string ts = snapshot("Bovino", {registro("Bovino", "7", "")});
    ASSERT_EQ(get("/api/history/dates?species=Bovino").body.size(), 1u);
    const std::string moved = db().string() + ".fora";
    // With the file out of the way, an answer that still has the snapshot can come from nowhere
    // but the cache. The limit is part of the key, so limit=3 is not served by the earlier answer
    // and finds no file.
    fs::rename(db(), moved);
    EXPECT_EQ(get("/api/history/dates?species=Bovino").body.size(), 1u) << "a second call opens no file";
    EXPECT_EQ(get("/api/history/dates?species=Bovino&limit=3").body, Json::array()) << "another key reads the file";
    fs::rename(moved, db());
    // What the history database's upload does once the new file is in place.
    insert_snapshot(db(), "2026-03-06 08:00:00#novo", "Bovino", Json::array({registro("Bovino", "8", "")}));
    // The row above was written past the server, which cannot know of it, so the cached answer
    // with one date would go on being given until the history keys are dropped.
    server::history_rows::_history_cache_invalidate(server::history_rows::HISTORY_PREFIXES);
    EXPECT_EQ(get("/api/history/dates?species=Bovino").body.size(), 2u);
    // The first request and the one after the cache was emptied both read this file, but the
    // message was written once.
    EXPECT_EQ(log_messages("Fallback para SQLite em ").size(), 1u) << "once a minute per file";
    (void)ts;
}

// ---- pending actions ----

TEST_F(HistoryApi, HistoryIdsThatDoNotParseAnswer500WithTheirText) {
    // An id reads HIST|species|ts|index. A wrong first part and an index that is no number have
    // texts of their own, and both actions give the same ones. They are 500, while an id that
    // parses but points nowhere is 400 or 404.
    struct Case {
        const char* name;
        const char* path;
        Json body;
        const char* error;
    };
    const Case cases[] = {
        {"apply, index not a number", "/api/history/pending/apply-gta",
         Json{{"record_id", "HIST|Bovino|ts|x"}, {"payload", {{"gta", "1"}}}},
         "Índice da pendência do histórico inválido."},
        {"apply, not HIST", "/api/history/pending/apply-gta",
         Json{{"record_id", "XIST|Bovino|ts|0"}, {"payload", {{"gta", "1"}}}},
         "Identificador da pendência do histórico inválido."},
        {"split, index not a number", "/api/history/pending/split-record",
         Json{{"record_id", "HIST|Bovino|ts|x"}, {"machos", 1}}, "Índice da pendência do histórico inválido."},
        {"split, not HIST", "/api/history/pending/split-record", Json{{"record_id", "XIST|Bovino|ts|0"}, {"machos", 1}},
         "Identificador da pendência do histórico inválido."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, (Json{{"success", false}, {"error", c.error}}));
    }
    // Sent without call(), which would write out a well-formed body; the text here breaks off and
    // is not JSON.
    const auto bad = http_request("POST", server->url("/api/history/pending/split-record"), "{nao json",
                                  {"Content-Type: application/json", "X-Company-Id: PLANTA"});
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(Json::parse(bad.body)["success"], false);
}

// Two records of one snapshot, the first already stamped with an empty GTA time.
class HistoryPending : public HistoryApi {
protected:
    void SetUp() override {
        Json a = registro("Bovino", "7", "", 3, 2);
        // The key is there but empty, while the second record has no such key. Applying a GTA
        // treats the two differently, and the test of it needs both.
        a["TIMESTAMP_GTA"] = "";
        a["TIMESTAMP_MODIFICACAO"] = "2026-03-05 08:10:00";
        Json b = registro("Bovino", "9", "", 2, 0);
        // Two animals by the counts but ten by the total. The split test needs this gap: taking
        // both males leaves nothing by count and still eight by the total.
        b["TOTAL"] = "10";
        // Code that looked for the borders of a record by its brackets and quotes, without heeding
        // strings and escapes, would cut this one in the wrong place. The tests check that it
        // survives changes to either record.
        b["NOME DA FAZENDA"] = kTricky;  // brackets, commas and escapes inside a text
        b["TIMESTAMP_MODIFICACAO"] = "2026-03-05 08:10:00";
        insert_snapshot(db(), ts, "Bovino", Json::array({a, b}));
    }
    // The index counts from 0 in the stored array. So id(2) is the first one beyond the list until
    // a split appends a record there.
    std::string id(int index) const { return "HIST|Bovino|" + ts + "|" + std::to_string(index); }
    const std::string ts = "2026-03-05 08:10:00#snapshot-20260305181000000001";
    static constexpr const char* kTricky = "Faz. \"Boa\" ]}, [{\\ fim";
};

TEST_F(HistoryPending, ApplyKeepsAnExistingGtaTimeRenewsTheChangeTimeAndRefusesAFarIndex) {
    // Runs of spaces are brought down to one and the ends trimmed before saving: " 123  456 " is
    // stored as "123 456", under both G.T.A. and GTA.
    const Json payload = {{"gta", " 123  456 "}, {"fazenda", "Fazenda   Nova"}, {"municipio", ""}};
    const Answer a = post("/api/history/pending/apply-gta", {{"record_id", id(0)}, {"payload", payload}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["message"], "GTA aplicada à pendência do backup com sucesso.");
    EXPECT_EQ(a.body["index"], 0);
    EXPECT_EQ(a.body["payload"]["gta"], "123 456");
    const Answer b = post("/api/history/pending/apply-gta", {{"record_id", id(1)}, {"payload", {{"gta", "77"}}}});
    ASSERT_EQ(b.status, 200) << b.body.dump();

    const Json rows = stored_rows(db(), ts);
    EXPECT_EQ(rows[0]["G.T.A."], "123 456");
    EXPECT_EQ(rows[0]["GTA"], "123 456");
    EXPECT_EQ(rows[0]["NOME DA FAZENDA"], "Fazenda Nova");
    EXPECT_EQ(rows[0]["TIMESTAMP_GTA"], "") << "an existing GTA time, even empty, is kept";
    EXPECT_NE(rows[0]["TIMESTAMP_MODIFICACAO"], "2026-03-05 08:10:00");
    // Both times come out equal, so a single reading of the clock serves the two fields of one
    // change.
    EXPECT_EQ(rows[1]["TIMESTAMP_GTA"], rows[1]["TIMESTAMP_MODIFICACAO"]) << "a record without one gets now";
    EXPECT_EQ(rows[1]["NOME DA FAZENDA"], kTricky);
    EXPECT_EQ(get("/api/history/search?species=Bovino&query=G77").body.size(), 1u) << "the cache was emptied";

    struct Case {
        const char* name;
        Json body;
        long status;
        const char* error;
    };
    // Bad data is 400 and an unknown ts is 404. A payload that is a text and not an object counts
    // as absent, and so does a blank url, so the second case is refused for having neither source.
    const Case refusals[] = {
        {"index beyond the list",
         {{"record_id", id(2)}, {"payload", {{"gta", "1"}}}},
         400,
         "Índice do registro fora do intervalo."},
        {"no payload nor url",
         {{"record_id", id(0)}, {"payload", "x"}, {"url", " "}},
         400,
         "Dados da GTA não informados."},
        {"blank GTA number", {{"record_id", id(0)}, {"payload", {{"gta", " "}}}}, 400, "Número da GTA obrigatório."},
        {"no such backup",
         {{"record_id", "HIST|Bovino|outro|0"}, {"payload", {{"gta", "1"}}}},
         404,
         "Nenhum registro encontrado para essa data no histórico."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const Answer r = post("/api/history/pending/apply-gta", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.error}}));
    }
}

TEST_F(HistoryPending, AGtaPageIsReadHereAndAPortalFailureIs500) {
    // A failing portal is tried again with waits in between; the small scale keeps the second half
    // of this test short. The fixture's reset sets it back.
    server::gta_portal::set_retry_wait_scale_for_tests(0.01);
    test_support::FakePeer portal([](const test_support::PeerRequest&) {
        return test_support::PeerAnswer{200, test_support::kPage};
    });
    const Answer a = post("/api/history/pending/apply-gta",
                          {{"record_id", id(1)}, {"url", portal.base() + "/gta/consulta?numero=12345678"}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["payload"]["gta"], "12345678");
    const Json rows = stored_rows(db(), ts);
    EXPECT_EQ(rows[1]["G.T.A."], "12345678");
    EXPECT_EQ(rows[1]["NOME DA FAZENDA"], "Fazenda Boa Vista");
    EXPECT_EQ(rows[1]["MUNICÍPIO (ORIGEM)"], "Feira de Santana");

    test_support::FakePeer broken([](const test_support::PeerRequest&) {
        return test_support::PeerAnswer{500, "<html>erro</html>"};
    });
    // Aimed at the first record because the second already has its GTA from above. The empty
    // G.T.A. found afterwards therefore shows that the failure wrote nothing.
    const Answer failed = post("/api/history/pending/apply-gta",
                               {{"record_id", id(0)}, {"url", broken.base() + "/gta/consulta?numero=1"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body["success"], false);
    EXPECT_EQ(stored_rows(db(), ts)[0]["G.T.A."], "") << "nothing applied";
}

TEST_F(HistoryPending, SplitKeepsTheSeparatedAnimalsAndAppendsTheRestWithoutGta) {
    // One count goes as a number and the other as text, and both are taken. From 3 males and 2
    // females, the record keeps 1 and 2, total 3, and the new one gets 3 - 1 = 2 and 2 - 2 = 0,
    // total 2.
    const Answer a = post("/api/history/pending/split-record", {{"record_id", id(0)}, {"machos", 1}, {"femeas", "2"}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["message"], "Pendência separada com sucesso no backup.");
    // The rest is appended behind the two existing records and not put beside its source, so the
    // ids already handed out for the other records still point to them.
    EXPECT_EQ(a.body["created_index"], 2);
    const Json& kept = a.body["updated_record"];
    const Json& rest = a.body["created_record"];
    EXPECT_EQ(kept["_RECORD_ID"], id(0));
    EXPECT_EQ(rest["_RECORD_ID"], id(2));
    EXPECT_EQ((std::vector<std::string>{kept["MACHOS"], kept["FÊMEAS"], kept["TOTAL"]}),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ((std::vector<std::string>{rest["MACHOS"], rest["FÊMEAS"], rest["TOTAL"]}),
              (std::vector<std::string>{"2", "0", "2"}));
    for (const Json* r : {&kept, &rest}) {
        EXPECT_EQ((*r)["G.T.A."], "");
        EXPECT_EQ((*r)["G_T_A"], "");
        EXPECT_EQ((*r)["TIMESTAMP_GTA"], "");
        EXPECT_FALSE(r->contains("FEMEAS")) << "the record's own female key only";
    }
    const Json rows = stored_rows(db(), ts);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2]["MACHOS"], "2");
    EXPECT_EQ(rows[1]["NOME DA FAZENDA"], kTricky) << "the other records as they were";
    EXPECT_EQ(get("/api/history/data?species=Bovino&ts=" + q(ts)).body.size(), 3u) << "the cache was emptied";

    struct Case {
        const char* name;
        Json body;
        long status;
        const char* error;
    };
    // These run on what the split left: record 0 with 1 and 2, record 1 with 2 males and a total
    // of 10, record 2 with 2 males. "abc" counts as zero, so the first case separates nothing.
    // Taking 3 of 2 is too many, and 2 of 2 leaves no rest. On record 1 the counts come to zero
    // while the total would still be 8, which has a message of its own. Index 3 is now the first
    // beyond the list.
    const Case refusals[] = {
        {"nothing to separate",
         {{"record_id", id(0)}, {"machos", "0"}, {"femeas", "abc"}},
         400,
         "Informe ao menos 1 animal para separar."},
        {"more than there is",
         {{"record_id", id(2)}, {"machos", 3}},
         400,
         "A separação informada é maior que a quantidade disponível."},
        {"all the animals",
         {{"record_id", id(2)}, {"machos", 2}},
         400,
         "A separação precisa deixar um restante sem GTA."},
        {"a total above the counts",
         {{"record_id", id(1)}, {"machos", 2}},
         400,
         "A separação precisa deixar uma pendência restante sem GTA."},
        {"index beyond the list", {{"record_id", id(3)}, {"machos", 1}}, 400, "Índice do registro fora do intervalo."},
        {"no such backup",
         {{"record_id", "HIST|Bovino|outro|0"}, {"machos", 1}},
         404,
         "Backup não encontrado no histórico."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const Answer r = post("/api/history/pending/split-record", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.error}}));
    }
    EXPECT_EQ(stored_rows(db(), ts).size(), 3u) << "a refused split changes nothing";
}

TEST_F(HistoryApi, TwoUsersSplittingOneSnapshotAtOnceLoseNothing) {
    const std::string ts = "2026-03-05 08:10:00#snapshot-concorrente";
    insert_snapshot(db(), ts, "Bovino",
                    Json::array({registro("Bovino", "1", "", 100, 0), registro("Bovino", "2", "", 0, 100)}));
    // Holds both threads until each is ready, so that their requests overlap from the first one
    // on.
    std::barrier start(2);
    // Each worker writes its own element and the test reads them after the joins, so no lock is
    // needed.
    std::vector<int> refused(2, 0);
    // Each split leaves one animal in the record it was aimed at and moves the rest to a new one,
    // which the next round splits: 100 gives 1 and 99, then 1 and 98, and after 50 rounds 50
    // single animals and a rest of 50.
    auto worker = [&](int first, const char* field) {
        start.arrive_and_wait();
        long long index = first;
        for (int i = 0; i < 50; ++i) {
            const Answer a = post("/api/history/pending/split-record",
                                  {{"record_id", "HIST|Bovino|" + ts + "|" + std::to_string(index)}, {field, 1}});
            if (a.status != 200) {
                ++refused[first];
                continue;
            }
            // The index has to come from the answer: the other thread appends to the same array,
            // so the next position cannot be counted here.
            index = a.body["created_index"].get<long long>();
        }
    };
    std::thread males(worker, 0, "machos"), females(worker, 1, "femeas");
    males.join();
    females.join();
    EXPECT_EQ(refused, (std::vector<int>{0, 0}));
    const Json rows = stored_rows(db(), ts);
    // The two first records and one more for each of the 2 x 50 splits. Were two requests to read
    // the same array and write it back in turn, the later would wipe out the earlier one's record
    // and this would be less than 102.
    ASSERT_EQ(rows.size(), 102u);
    long long m = 0, f = 0;
    // Animals are moved and not made or lost: for each sex, 50 records of one and a rest of 50
    // still add up to 100.
    for (const auto& r : rows) {
        m += std::stoll(r["MACHOS"].get<std::string>());
        f += std::stoll(r["FÊMEAS"].get<std::string>());
    }
    EXPECT_EQ(m, 100);
    EXPECT_EQ(f, 100);
}

TEST_F(HistoryApi, TheReportOfABackupLandsInItsDayFolder) {
    const std::string ts =
        snapshot("Bovino", {registro("Bovino", "7", "1"), registro("Bovino", "8", ""), registro("Bovino", "9", "2")});
    // The spaces around the species are trimmed before it is looked up. Records with and without a
    // GTA both count, hence the 3 below.
    const Answer a = post("/api/history/generate-rastreabilidade", {{"species", " Bovino "}, {"ts", ts}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["message"], "PDF histórico gerado com sucesso.");
    EXPECT_EQ(a.body["folder"], "2026-03-05");
    EXPECT_EQ(a.body["date"], "05/03/2026");
    EXPECT_EQ(a.body["count"], 3);
    const fs::path day = config::globals().RELATORIOS_SALVOS_DIR / "2026-03-05";
    ASSERT_FALSE(a.body["files"].empty());
    // The answer gives bare file names, to be joined to the folder of the day under the reports
    // directory.
    for (const auto& f : a.body["files"]) {
        EXPECT_TRUE(f.get<std::string>().starts_with("Rastr_")) << f;
        EXPECT_TRUE(fs::is_regular_file(day / f.get<std::string>())) << f;
    }
    struct Case {
        const char* name;
        Json body;
        long status;
        const char* error;
    };
    const Case refusals[] = {
        {"no species", {{"species", " "}, {"ts", ts}}, 400, "Espécie não informada."},
        {"no ts", {{"species", "Bovino"}}, 400, "Data do histórico não informada."},
        {"no such backup",
         {{"species", "Bovino"}, {"ts", "outro"}},
         404,
         "Nenhum registro encontrado para essa data no histórico."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const Answer r = post("/api/history/generate-rastreabilidade", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.error}}));
    }
}

TEST_F(HistoryApi, DocumentsTwinNeedsItsCallerAndAnUnknownJobIs404) {
    const Answer job = get("/api/history/pending/generate-docs/status?job_id=nenhum");
    EXPECT_EQ(job.status, 404);
    EXPECT_EQ(job.body, (Json{{"success", false}, {"error", "job_id não encontrado ou expirado."}}));

    const std::string ts = snapshot("Bovino", {registro("Bovino", "7", "1")});
    // The company in the body is not that of the header. The accepted call below sends the same
    // body, so what decides between 403 and 200 is the token alone.
    const Json body = {{"record_ids", {"HIST|Bovino|" + ts + "|0"}}, {"company_id", "OUTRA"}};
    const auto unproven = http_request("POST", server->url("/api/history/pending/generate-docs/direct"), body.dump(),
                                       {"Content-Type: application/json", "X-Company-Id: PLANTA"});
    EXPECT_EQ(unproven.status, 403) << unproven.body;
    const auto twin = http_request("POST", server->url("/api/history/pending/generate-docs/direct"), body.dump(),
                                   {"Content-Type: application/json", "X-Company-Id: PLANTA", "X-API-Token: " + token});
    ASSERT_EQ(twin.status, 200) << twin.body;
    const Json answer = Json::parse(twin.body);
    EXPECT_EQ(answer["delivery"], "direct_desktop");
    EXPECT_EQ(answer["count"], 1);
    // On the desktop call() sends no token, and still the answer is the id's own error and not a
    // 403: the plain route lets this caller through as far as reading the ids.
    const Answer plain = post("/api/history/pending/generate-docs", {{"record_ids", {"XIST|a|b|0"}}});
    EXPECT_EQ(plain.status, 500);
    EXPECT_EQ(plain.body["error"], "Identificador da pendência do histórico inválido.");
}

// ---- the hosted server and the company's desktop ----

class HostedHistory : public HistoryApi {
protected:
    HostedHistory() : HistoryApi(true) {
        // The desktop's base can be a host name while the connection stays on this machine. For
        // other hosts the hook gives no address. The fixture's destructor removes it, as it holds
        // for the whole process.
        http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
            if (host == "desktop-a.test") return std::vector<std::string>{"127.0.0.1"};
            return std::nullopt;
        });
        // A row that exists in the server's own file and nowhere else, so the ts in an answer
        // tells whether the copy or the desktop gave it.
        insert_snapshot(db(), "2026-03-05 08:00:00#copia", "Bovino", Json::array({registro("Bovino", "1", "")}));
    }
    void register_desktop(int port) {
        // The base ends in a slash and the paths begin with one; the target that the fake desktop
        // receives further down has a single slash.
        dr::_set_company_desktop_base("A", "http://desktop-a.test:" + std::to_string(port) + "/", std::nullopt,
                                      now_s());
    }
};

// The paired desktop of the two-process test: its own server in desktop mode.
TEST(HistoryDesktopChild, DISABLED_PairedDesktopServer) {
    // The DISABLED_ name keeps this out of an ordinary run; the parent test starts it by filter
    // and hands over the token. Without the variable, as when disabled tests are run by hand, it
    // skips instead of serving for two minutes.
    const char* token = std::getenv("HISTORY_PAIRED_TOKEN");
    if (!token) GTEST_SKIP();
    test_support::TestEnv env;
    config::reload();
    // The desktop is paired with the very token the parent made for A, so both ends hold the same
    // secret when a relayed request arrives.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}}));
    insert_snapshot(config::get_company_db_path(), "2026-03-05 09:00:00#desktop", "Bovino",
                    Json::array({registro("Bovino", "D", "")}));
    test_server::LiveServer srv(server::build_app(test_server::options(false)));
    ASSERT_TRUE(srv.ready());
    std::printf("PORTA %d\n", srv.port());
    // Standard output goes to a file here and is buffered, so without the flush the port would
    // stay in memory while the process sleeps and the parent would wait for it in vain.
    std::fflush(stdout);
    // The server answers from its own threads meanwhile. The sleep also puts an end to the process
    // if the parent dies without killing it.
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

// Looks up to 300 times, 50 ms apart, so for about 15 seconds. A child that never reports gives 0,
// which the caller treats as a failed start.
int port_of(const test_support::Child& child) {
    for (int i = 0; i < 300; ++i) {
        const std::string out = read_file(child.out_path);
        // Waits for the line's end as well, because the file may be read half written: "PORTA 43"
        // could be the beginning of 43210.
        if (auto at = out.find("PORTA "); at != std::string::npos && out.find('\n', at) != std::string::npos)
            return std::stoi(out.substr(at + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

TEST_F(HostedHistory, DatesComeFromThePairedDesktopThroughItsGate) {
    const fs::path logs = test_support::make_temp_dir();
    // Runs this same test binary again as the desktop, since configuration, caches and relay state
    // belong to a process and two servers in one would share them. SERVER_MODE is emptied because
    // the fixture has set it to 1 in this environment.
    const auto child = test_support::start_process(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=HistoryDesktopChild.*"},
        {{"HISTORY_PAIRED_TOKEN", token}, {"SERVER_MODE", ""}}, logs.string());
    const int port = port_of(child);
    // A failed ASSERT returns from the test at once; the destructor still kills the child, which
    // would otherwise live on through its sleep.
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{child.pid};
    ASSERT_NE(port, 0) << read_file(child.err_path);

    // The connection comes from loopback like the relay's own, so the forwarded address is what
    // makes this caller count as one from outside.
    const auto unsigned_call =
        http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/history/dates?species=Bovino", "",
                     {"X-Forwarded-For: 203.0.113.9"});
    EXPECT_EQ(unsigned_call.status, 302) << "from outside, unsigned: refused";

    // Registered just now, after the port is known; from here on the hosted server's reads go to
    // the desktop, and the answer holds the ts of the child's file and not the local copy's.
    register_desktop(port);
    const Answer a = get("/api/history/dates?species=Bovino");
    EXPECT_EQ(ts_of(a.body), (std::vector<std::string>{"2026-03-05 09:00:00#desktop"}));
    const Answer rows = get("/api/history/data?species=Bovino&ts=" + q("2026-03-05 09:00:00#desktop"));
    ASSERT_EQ(rows.body.size(), 1u) << rows.body.dump();
    EXPECT_EQ(rows.body[0]["FERRO"], "D");

    // The GTA of a desktop's backup: the whole body goes to its same path.
    const Answer applied =
        post("/api/history/pending/apply-gta",
             {{"record_id", "HIST|Bovino|2026-03-05 09:00:00#desktop|0"}, {"payload", {{"gta", "55"}}}});
    ASSERT_EQ(applied.status, 200) << applied.body.dump();
    // Marks where the change was made. The same route answers "local_db" when the server applies
    // it to its own copy.
    EXPECT_EQ(applied.body["delivery"], "direct_desktop");
    EXPECT_EQ(applied.body["company_id"], "A");
    EXPECT_EQ(applied.body["payload"]["gta"], "55");
    server::history_rows::_history_cache_invalidate();
    EXPECT_EQ(ts_of(get("/api/history/search?species=Bovino&query=G55").body),
              (std::vector<std::string>{"2026-03-05 09:00:00#desktop"}))
        << "the desktop's own file changed";
    EXPECT_EQ(stored_rows(db(), "2026-03-05 08:00:00#copia")[0]["G.T.A."], "") << "the copy here did not";
    ::kill(child.pid, SIGKILL);
    test_support::wait_process(child, 5);
}

TEST_F(HostedHistory, ADesktopAnsweringAnObjectIsMarkedFailedAndTheCopyAnswers) {
    // The answer is a 200 and valid JSON, but an object where a list belongs, so neither the
    // status nor the parsing is enough to accept it.
    test_support::FakePeer desktop([](const test_support::PeerRequest&) {
        return test_support::PeerAnswer{200, R"({"detail": "nao"})", {{"Content-Type", "application/json"}}};
    });
    register_desktop(desktop.port());
    const Answer a = get("/api/history/dates?species=Bovino");
    EXPECT_EQ(ts_of(a.body), (std::vector<std::string>{"2026-03-05 08:00:00#copia"}));
    ASSERT_GE(desktop.hits(), 1);
    const auto req = desktop.requests().at(0);
    // The caller gave no limit, and the relayed request carries the 10 that the server filled in.
    EXPECT_EQ(req.target, "/api/history/dates?species=Bovino&limit=10");
    EXPECT_NE(req.header("x-relay-signature"), "");
    EXPECT_EQ(req.header("x-api-token"), "") << "the token never travels";
    // The next request uses another route, so it cannot be answered from the cache. Served from
    // the copy with no new hit, it shows that the desktop was passed over and not asked again.
    const int hits = desktop.hits();
    EXPECT_EQ(ts_of(get("/api/history/search?species=Bovino&query=F1").body),
              (std::vector<std::string>{"2026-03-05 08:00:00#copia"}));
    EXPECT_EQ(desktop.hits(), hits) << "a failed desktop is paused";
}

TEST_F(HostedHistory, WithoutADesktopTheGtaIsAppliedToTheCopyHere) {
    // The reset before the test left no desktop registered. The id says BOVINO and the row was
    // stored as Bovino, so the species of an id is matched without regard to case, as it is in the
    // reads.
    const Answer a =
        post("/api/history/pending/apply-gta", {{"record_id", "HIST|BOVINO|2026-03-05 08:00:00#copia|0"},
                                                {"payload", {{"gta", "88"}, {"prop_destino", "Frigorífico"}}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["delivery"], "local_db");
    const Json rows = stored_rows(db(), "2026-03-05 08:00:00#copia");
    EXPECT_EQ(rows[0]["G.T.A."], "88");
    EXPECT_EQ(rows[0]["PROP. (DESTINO)"], "Frigorífico");
}

TEST_F(HostedHistory, NoCompanyNoAnswer) {
    // Sent without call(), which would add the company and its token.
    const auto r = http_request("GET", server->url("/api/history/dates?species=Bovino"));
    EXPECT_NE(r.status, 200);
    server::history_rows::_history_cache_invalidate();
    // Called on the test's own thread, outside any CompanyContext. The cache was emptied just
    // before, so the size of 0 below shows that an answer given without a company is not kept.
    EXPECT_EQ(server::history_reads::get_history_dates("Bovino", 10), Json::array()) << "no current company";
    EXPECT_EQ(server::history_rows::_history_cache_size(), 0u);
}

}  // namespace
