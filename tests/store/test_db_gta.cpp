/*
 * Checks two SQLite-backed parts of the store: GTA records saved by number in gta_guardadas.db,
 * and the search of past lot snapshots in banco_rastreabilidade.db for a GTA already used on
 * another day. Both start by reducing the number to a key, so spellings that differ in punctuation
 * meet. Snapshot days are written relative to today, because the search window counts back from
 * the current date. The reuse search builds an index per file and window and keeps it in a cache
 * shared across tests, which is why the reuse fixture starts by emptying it. The hosted server
 * tests switch the environment first, reload the configuration, and then expect each company to
 * see its own folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/config/company_context.hpp"
#include "history_support.hpp"
#include "store/database.hpp"
#include "store_support.hpp"

using namespace store_test;
using namespace history_test;

namespace {

// Used with regex_match, which must match the whole text, so a fraction of a second or a time zone
// suffix would fail.
const std::regex kIsoSecond(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");

struct GtaGuardadas : ::testing::Test {
    StoreEnv s;
    fs::path db() const { return s.app() / "gta_guardadas.db"; }
};

struct ReusoGta : ::testing::Test {
    StoreEnv s;
    // The cache outlives a fixture, so an index built by an earlier test could otherwise still be
    // counted or served here.
    ReusoGta() { db_gta::_clear_gta_check_cache(); }
    fs::path hist() const { return s.app() / "banco_rastreabilidade.db"; }
    // Keeps the order of the uses, so comparing with a list checks the sorting as well as the
    // days.
    std::vector<std::string> dias(const db_gta::VerificacaoGta& v) const {
        std::vector<std::string> out;
        for (const auto& u : v.usos) out.push_back(u.dia);
        return out;
    }
};

}  // namespace

TEST(GtaKeys, StoredAndCheckKeys) {
    struct Case {
        std::string in, guardada, check;
    };
    // The two keys part ways at a final ".0". The stored key just drops the point, so "640388.0"
    // becomes 6403880, while the check key cuts ".0" off first and gives 640388. By the same rule
    // ".0" leaves "0" for one and nothing for the other. Rows already saved depend on the stored
    // form, so the two functions can't be swapped.
    const Case cases[] = {
        {"gta 12.345-6", "GTA123456", "GTA123456"},
        {" 123.456 ", "123456", "123456"},
        {"640388.0", "6403880", "640388"},  // a number once stored as a decimal
        {"ba-ção/9", "BAÇÃO9", "BAÇÃO9"},  // letters in the Unicode sense
        {" .-/ ", "", ""},
        {"", "", ""},
        {".0", "0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(db_gta::_normalize_gta_guardada_key(c.in), c.guardada);
        EXPECT_EQ(db_gta::_normalize_gta_check_key(c.in), c.check);
    }
}

TEST(GtaKeys, SnapshotDays) {
    struct Case {
        std::string in;
        std::optional<std::string> iso;
    };
    // The day-first form accepts single digits but wants a four-digit year, while the ISO form
    // wants two digits for month and day. A time after an ISO day is cut off. The shape alone is
    // not enough: 31/02/2025 fits the pattern but is no calendar day, so it gives no value.
    const Case cases[] = {
        {"2025-05-10", "2025-05-10"}, {" 10/05/2025 ", "2025-05-10"}, {"1/5/2025", "2025-05-01"},
        {"2025-05-10T08:00:00", "2025-05-10"}, {"31/02/2025", std::nullopt}, {"00/00/0000", std::nullopt},
        {"2025-5-10", std::nullopt}, {"10/05/25", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(db_gta::_dia_iso(c.in), c.iso);
    }
}

TEST_F(GtaGuardadas, SameNumberWithOtherPunctuationReplacesTheRow) {
    // The number comes back trimmed but with its point, since the key is kept apart from the text
    // the user typed. Unknown fields are dropped, and the reply doesn't expose the key.
    Json first = database::salvar_gta_guardada(Json{{"gta", " 123.456 "},
                                                     {"fazenda", "FAZENDA A"},
                                                     {"prop_origem", "JOAO"},
                                                     {"municipio", "ITABUNA"},
                                                     {"especie", "Bovino"},
                                                     {"source_url", "https://portal/123"},
                                                     {"importado_em", "2025-05-01T10:00:00"},
                                                     {"outro", "ignorado"}});
    ASSERT_TRUE(first["success"]) << first.dump();
    EXPECT_EQ(first["gta"], "123.456");
    EXPECT_EQ(first["importado_em"], "2025-05-01T10:00:00");
    EXPECT_FALSE(first.contains("gta_norm"));
    EXPECT_FALSE(first.contains("outro"));

    // The later import has no farm and no import time: the farm is blanked, the time is now.
    Json second = database::salvar_gta_guardada(Json{{"gta", 123456}, {"prop_origem", "MARIA"}, {"fazenda", nullptr}});
    ASSERT_TRUE(second["success"]) << second.dump();
    // Both times must agree to the second, so they need to come from one clock reading; two
    // readings could fall on either side of a second.
    EXPECT_TRUE(std::regex_match(second["importado_em"].get<std::string>(), kIsoSecond));
    EXPECT_EQ(second["importado_em"], second["updated_at"]);

    // " 123.456 " and the number 123456 share the key 123456, so one row remains. The save
    // replaces the row and doesn't merge it: municipio was absent from the second payload and goes
    // blank, just like the fazenda sent as null.
    auto rows = rows_of(db(), "gta_guardadas");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("gta_norm"), "123456");
    EXPECT_EQ(rows[0].at("gta"), "123456");
    EXPECT_EQ(rows[0].at("fazenda"), "");
    EXPECT_EQ(rows[0].at("municipio"), "");
    EXPECT_EQ(rows[0].at("prop_origem"), "MARIA");

    // The lookup reduces its argument the same way, so "12-34-56" finds 123456.
    auto got = database::obter_gta_guardada("12-34-56");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->prop_origem, "MARIA");
    // Pins the number of fields in the JSON form; adding one to the record means changing this
    // count.
    EXPECT_EQ(got->to_json().size(), 9u);
    EXPECT_FALSE(database::obter_gta_guardada("999"));
}

TEST_F(GtaGuardadas, NumberWithoutLettersOrDigitsIsRefused) {
    // A missing number, punctuation alone, null and a payload that is not even an object must all
    // end in the same reply. The whole object is compared, so an extra key would fail too.
    for (const Json& payload : {Json{{"fazenda", "X"}}, Json{{"gta", " .- "}}, Json{{"gta", nullptr}}, Json::array()}) {
        SCOPED_TRACE(payload.dump());
        Json r = database::salvar_gta_guardada(payload);
        EXPECT_EQ(r, (Json{{"success", false}, {"error", "Numero da GTA obrigatorio."}}));
    }
    // The refusal has to come before the database is opened for writing, or an empty file would be
    // left behind.
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(GtaGuardadas, ReadingNeverCreatesTheDatabase) {
    EXPECT_FALSE(database::obter_gta_guardada("123"));
    EXPECT_FALSE(database::obter_gta_guardada(""));
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(GtaGuardadas, HostedServerKeepsEachCompanysOwnGtas) {
    if (fs::exists("/data")) GTEST_SKIP() << "/data exists on this machine: the hosted data root would be shared";
    // The reload must follow the change of environment, so that the calls below run in hosted
    // mode.
    s.env.set("SERVER_MODE", "1");
    config::reload();
    const fs::path root = s.app() / "data_server";

    // With no company given by argument or context there is no fallback to a shared file: the save
    // is refused, the lookup finds nothing, and the root folder stays without a database.
    Json none = database::salvar_gta_guardada(Json{{"gta", "123"}});
    EXPECT_FALSE(none["success"]);
    EXPECT_EQ(none["error"], "Empresa não identificada.");
    EXPECT_FALSE(database::obter_gta_guardada("123"));
    EXPECT_FALSE(fs::exists(root / "gta_guardadas.db"));

    // Saved under "acme" and read back under "ACME": the name is brought to upper case before it
    // picks the folder, so one company can't end up with two.
    EXPECT_TRUE(database::salvar_gta_guardada(Json{{"gta", "123"}, {"fazenda", "A"}}, "acme")["success"]);
    {
        company_context::CompanyContext ctx("ACME");
        ASSERT_TRUE(database::obter_gta_guardada("123"));
        EXPECT_EQ(database::obter_gta_guardada("123")->fazenda, "A");
    }
    EXPECT_TRUE(fs::exists(root / "ACME" / "gta_guardadas.db"));
    EXPECT_FALSE(database::obter_gta_guardada("123", "OUTRA"));
    EXPECT_FALSE(fs::exists(root / "gta_guardadas.db"));
    // As a folder name, "../x" would lead out of the company's place under the data root, so the
    // save must fail.
    EXPECT_FALSE(database::salvar_gta_guardada(Json{{"gta", "1"}}, "../x")["success"]);
}

TEST_F(ReusoGta, EarlierDaysWithinTheWindowNewestFirst) {
    const std::string gta = "BA-640.388";
    // The second lot checks that a snapshot gives a use just for the GTA asked about, not for its
    // neighbours.
    add_snapshot(hist(), days_ago(10), "Bovino", Json::array({lot(gta, "C7"), lot("OUTRA")}));
    add_snapshot(hist(), days_ago(40), "Bovino", Json::array({lot(gta)}));
    add_snapshot(hist(), days_ago(0), "Bovino", Json::array({lot(gta)}));
    // Written by a snapshot whose first record had only its typed date.
    add_snapshot(hist(), days_ago(3, "%d/%m/%Y"), "Suíno", Json::array({lot("ba640388.0", "P2")}));

    // Of the four snapshots, today's is left out as the reference day and the one 40 days back
    // lies outside the default window, which leaves 3 and 10 days ago. The reference is given day
    // first, so it must be converted before it is compared.
    auto v = database::verificar_gta_usado_outro_dia("BA640388", days_ago(0, "%d/%m/%Y"));
    EXPECT_EQ(v.gta_norm, "BA640388");
    EXPECT_EQ(dias(v), (std::vector<std::string>{days_ago(3), days_ago(10)}));
    EXPECT_EQ(v.total_dias, 2);
    ASSERT_EQ(v.usos.size(), 2u);
    EXPECT_EQ(v.usos[0].curral, "P2");
    // The day comes back in the form days_ago uses by default, although this snapshot was stored
    // day first.
    EXPECT_EQ(v.usos[0].data, days_ago(3));
    EXPECT_EQ(v.usos[0].especie, "Bovino");  // the record's own species wins over the snapshot's
    EXPECT_EQ(v.usos[1].curral, "C7");
    EXPECT_EQ(v.usos[1].fazenda, "FAZENDA BOA VISTA");
    EXPECT_EQ(v.usos[1].municipio, "ITABUNA");
    EXPECT_EQ(v.usos[1].total, "10");

    Json j = v.to_json();
    EXPECT_EQ(j["usos"][0]["dia"], days_ago(3));
    EXPECT_EQ(j["total_dias"], 2);

    // Without a reference the day is today; a reference that is no date leaves no day out.
    EXPECT_EQ(database::verificar_gta_usado_outro_dia(gta).usos.size(), 2u);
    EXPECT_EQ(dias(database::verificar_gta_usado_outro_dia(gta, "ontem")),
              (std::vector<std::string>{days_ago(0), days_ago(3), days_ago(10)}));
    // A reference on an earlier day leaves that day out and keeps today.
    EXPECT_EQ(dias(database::verificar_gta_usado_outro_dia(gta, days_ago(3, "%d/%m/%Y"))),
              (std::vector<std::string>{days_ago(0), days_ago(10)}));
}

TEST_F(ReusoGta, WindowEdgesCountFromToday) {
    struct Case {
        int days_back;
        const char* format;
        bool found;
    };
    // The window includes its far edge: with 30 days, a snapshot 30 days back counts and one 31
    // back doesn't. Tomorrow, written as -1, is left out as well. Both date formats are tried on
    // each side of the edge, because a text comparison that works for ISO days would misplace
    // day-first ones.
    const Case cases[] = {{30, "%Y-%m-%d", true}, {30, "%d/%m/%Y", true}, {31, "%Y-%m-%d", false},
                          {31, "%d/%m/%Y", false}, {-1, "%Y-%m-%d", false}};
    int n = 0;
    for (const Case& c : cases) {
        std::string g = "W" + std::to_string(++n);
        add_snapshot(hist(), days_ago(c.days_back, c.format), "Bovino", Json::array({lot(g)}));
    }
    // Restarting the counter produces the same names W1 to W5 that were written above, one for
    // each case.
    n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.days_back) + " " + c.format);
        std::string g = "W" + std::to_string(++n);
        // The reference "x" is no date, so it excludes no day and the result depends on the window
        // alone.
        EXPECT_EQ(database::verificar_gta_usado_outro_dia(g, std::string("x")).usado(), c.found);
    }
    // A shorter window asked for explicitly.
    EXPECT_FALSE(database::verificar_gta_usado_outro_dia("W1", std::string("x"), 29).usado());
}

TEST_F(ReusoGta, OneUsePerRecordAndNeverTwoGtasMerged) {
    // The same lot in three snapshots of its day counts once...
    for (int i = 0; i < 3; ++i)
        add_snapshot(hist(), days_ago(5), "Bovino", Json::array({lot("111", "C1", "12", "10", "08:00")}));
    // ...also when one snapshot wrote the day as "%d/%m/%Y".
    add_snapshot(hist(), days_ago(5, "%d/%m/%Y"), "Bovino", Json::array({lot("111", "C1", "12", "10", "08:00")}));
    // Two GTAs that share corral, brand, count and hour are two uses.
    add_snapshot(hist(), days_ago(6), "Bovino",
                 Json::array({lot("222", "C2", "5", "8", "09:00"), lot("333", "C2", "5", "8", "09:00")}));

    // Four snapshots hold this lot, three with an ISO day and one day first. They collapse to one
    // use only if the day is normalized before duplicates are compared.
    EXPECT_EQ(database::verificar_gta_usado_outro_dia("111").usos.size(), 1u);
    EXPECT_EQ(database::verificar_gta_usado_outro_dia("222").usos.size(), 1u);
    EXPECT_EQ(database::verificar_gta_usado_outro_dia("333").usos.size(), 1u);
}

TEST_F(ReusoGta, RecordFieldFallbacksAndBrokenSnapshots) {
    // Walks through the fallbacks of one record: a blank "G.T.A." gives way to "GTA", whose 777.0
    // becomes the key 777, an empty species takes the snapshot's, the count is read from QTDE, and
    // null becomes an empty text. The text and the number after the record are skipped.
    Json older = Json::array({Json{{"GTA", 777.0},
                                   {"G.T.A.", " "},
                                   {"ESPECIE", ""},
                                   {"NOME_DA_FAZENDA", "SITIO"},
                                   {"QTDE", 4},
                                   {"MUNICIPIO", "ILHÉUS"},
                                   {"PROP_ORIGEM", nullptr}},
                              "not a record", 12});
    add_snapshot(hist(), days_ago(2), "Suíno", older);
    add_snapshot(hist(), days_ago(4), "Bovino", Json(), "[{\"G.T.A.\": \"777\"");  // cut short
    add_snapshot(hist(), days_ago(5), "Bovino", Json(), "{\"G.T.A.\": \"777\"}");   // not a list

    auto v = database::verificar_gta_usado_outro_dia("777");
    // The two damaged snapshots are passed over one by one, without failing the check or hiding
    // the good one.
    ASSERT_EQ(v.usos.size(), 1u);
    const auto& u = v.usos[0];
    EXPECT_EQ(u.especie, "Suíno");
    EXPECT_EQ(u.fazenda, "SITIO");
    EXPECT_EQ(u.total, "4");
    EXPECT_EQ(u.municipio, "ILHÉUS");
    EXPECT_EQ(u.prop_origem, "");
}

TEST_F(ReusoGta, SnapshotTextForms) {
    struct Case {
        const char* gta;       // looked up
        std::string dados;     // the snapshot's JSON text
        bool found;
        const char* municipio;  // of the use, when found
    };
    const Case cases[] = {
        // Written with every non-ASCII character escaped, names included.
        {"E1", R"j([{"G.T.A.": "E\u002d1", "MUNIC\u00cdPIO (ORIGEM)": "ILH\u00c9US \ud83d\udc02"}])j", true,
         "ILHÉUS \xF0\x9F\x90\x82"},
        {"E2", "[\n  {\n    \"G.T.A.\" :\t\"E2\" ,\r\n    \"MUNICIPIO\": \" \\\"X\\\" \"\n  }\n]\n", true, "\"X\""},
        {"6403", R"j([{"GTA": 6403.0, "TOTAL": 12, "MUNICIPIO": 1e2}])j", true, "100.0"},
        {"N1", R"j([1, "x", null, [], {"G.T.A.": "N1", "MUNICIPIO": ["A"], "OBS": {"a": [1, {"b": null}]}}])j", true,
         ""},
        {"D1", R"j([{"G.T.A.": "X", "G.T.A.": "D1", "MUNICIPIO": null, "MUNICÍPIO": "B"}])j", true, "B"},
        {"M1", R"j([{"G.T.A.": "M1"},])j", false, ""},
        {"M2", R"j([{"G.T.A.": "M2"}] x)j", false, ""},
        {"M3", R"j([{"G.T.A.": "M3", "TOTAL": 012}])j", false, ""},
        {"M4", R"j([{"G.T.A.": "M4", "HORA": "\x"}])j", false, ""},
        {"M5", R"j([{"G.T.A.": "M5", "HORA": "\ud800"}])j", false, ""},
        {"M6", "[{\"G.T.A.\": \"M6\", \"HORA\": \"a\tb\"}]", false, ""},
        {"M7", R"j([{"G.T.A.": "M7", "HORA": tru}])j", false, ""},
        {"M8", R"j({"G.T.A.": "M8"})j", false, ""},
        {"M9", std::string(100000, '[') + R"j({"G.T.A.": "M9"})j" + std::string(100000, ']'), false, ""},
    };
    // The rows share one day, so a text that can't be read must not spoil the others, and the
    // distinct GTA names show which row answered.
    for (const Case& c : cases) add_snapshot(hist(), days_ago(1), "Bovino", Json(), c.dados);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gta);
        auto v = database::verificar_gta_usado_outro_dia(c.gta);
        // Must stop the test on a mismatch, since the next step reads the first use.
        ASSERT_EQ(v.usado(), c.found);
        if (c.found) {
            EXPECT_EQ(v.usos[0].municipio, c.municipio);
        }
    }
}

TEST_F(ReusoGta, NothingToReadGivesNoUses) {
    // The key is filled in even when there is no history file to search, and asking must not
    // create that file.
    auto missing = database::verificar_gta_usado_outro_dia("123");
    EXPECT_EQ(missing.gta_norm, "123");
    EXPECT_FALSE(missing.usado());
    EXPECT_FALSE(fs::exists(hist()));

    auto empty_key = database::verificar_gta_usado_outro_dia(" - ");
    EXPECT_EQ(empty_key.gta_norm, "");
    EXPECT_EQ(empty_key.total_dias, 0);

    // A database without the history table, and garbage in place of a database.
    { sqlite_db::Database::open(hist(), sqlite_db::OpenMode::ReadWriteCreate).exec("CREATE TABLE x (a)"); }
    EXPECT_FALSE(database::verificar_gta_usado_outro_dia("123").usado());
    test_support::write_file(hist(), "this is not a database file at all, just text................");
    // Emptying the cache makes the next check read the garbage itself, not reuse an index from the
    // file's earlier content.
    db_gta::_clear_gta_check_cache();
    EXPECT_FALSE(database::verificar_gta_usado_outro_dia("123").usado());
}

TEST_F(ReusoGta, ReadersRecoverFromAWriterThatDiedMidWrite) {
    // A crash while a snapshot row was being rewritten must not hide the GTA's earlier use.
    const std::string big(3000, 'x');
    // Forty rows of about 3,000 bytes each spread over many database pages, so the interrupted
    // update touches far more than one.
    for (int d = 1; d <= 40; ++d) {
        Json rec = lot("G" + std::to_string(d));
        rec["OBS"] = big;
        add_snapshot(hist(), days_ago(d), "Bovino", Json::array({rec}));
    }
    // A hot journal holds the old pages of a transaction that never finished, and SQLite restores
    // them when the next reader arrives. That restoring writes to the database, so a connection
    // without write access could not do it. The update was blanking the snapshots, so finding G5
    // shows that the old content came back.
    leave_hot_journal(hist(), "UPDATE historico_lotes SET dados_json = '[]'");
    auto v = database::verificar_gta_usado_outro_dia("G5");
    ASSERT_EQ(v.usos.size(), 1u);
    EXPECT_EQ(v.usos[0].dia, days_ago(5));

    // The stored GTAs the entry form fills from, likewise.
    const fs::path gtas = s.app() / "gta_guardadas.db";
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(database::salvar_gta_guardada(Json{{"gta", std::to_string(i)}, {"fazenda", big}})["success"]);
    leave_hot_journal(gtas, "UPDATE gta_guardadas SET fazenda = ''");
    auto got = database::obter_gta_guardada("7");
    ASSERT_TRUE(got.has_value());
    // An empty farm here would mean that the unfinished update was read as if it had been
    // committed.
    EXPECT_EQ(got->fazenda, big);
}

#ifndef _WIN32
namespace {

// Whether another process sees the write lock that SQLite takes on its reserved
// byte while a write transaction is open (asked from a child process, since
// POSIX locks are per process).
bool other_process_sees_writer(const fs::path& db_path) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(db_path.c_str(), O_RDONLY);
        // F_GETLK takes no lock. It asks whether this one could be placed, and sets the type to
        // F_UNLCK if nothing stands in the way. Asking for a write lock makes any lock on the byte
        // count as a conflict.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000001;  // SQLite's reserved byte
        lock.l_len = 1;
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        if (fd < 0 || fcntl(fd, F_GETLK, &lock) != 0) _exit(2);
        _exit(lock.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

TEST_F(ReusoGta, CheckingWhileASnapshotIsWrittenKeepsTheWritersLock) {
    // A check made on the UI thread while the document run writes a snapshot on its
    // worker must not take away the writer's lock from the other processes.
    add_snapshot(hist(), days_ago(2), "Bovino", Json::array({lot("123")}));
    auto writer = sqlite_db::Database::open(hist(), sqlite_db::OpenMode::ReadWrite);
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first change. Readers may
    // still read under it, which is why the check below can find its use.
    writer.exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(other_process_sees_writer(hist()));
    EXPECT_EQ(database::verificar_gta_usado_outro_dia("123").usos.size(), 1u);
    // On POSIX, closing any descriptor of a file drops all the locks the process holds on it. A
    // check that opened and closed the database file outside SQLite would release the writer's
    // lock, and this second probe would notice.
    EXPECT_TRUE(other_process_sees_writer(hist()));
    writer.exec("ROLLBACK");
}
#endif

TEST_F(ReusoGta, OnlySnapshotsInsideTheWindowAreParsed) {
    for (int d = 0; d < 60; ++d) add_snapshot(hist(), days_ago(d), "Bovino", Json::array({lot("G" + std::to_string(d))}));
    add_snapshot(hist(), days_ago(8, "%d/%m/%Y"), "Suíno", Json::array({lot("DMY")}));
    add_snapshot(hist(), "", "Bovino", Json::array({lot("SEMDIA")}));

    db_gta::UsageIndexStats stats;
    auto index = db_gta::_build_gta_usage_index(hist(), 30, &stats);
    // Sixty daily snapshots plus the day-first one and the one without a day make 62. Days 0 to 30
    // are 31 snapshots, and the day-first one makes 32. The rest are counted, but their JSON is
    // not parsed.
    EXPECT_EQ(stats.snapshots_total, 62u);
    EXPECT_EQ(stats.snapshots_parsed, 32u);  // 31 days plus the "%d/%m/%Y" one
    EXPECT_TRUE(index.contains("G30"));
    EXPECT_FALSE(index.contains("G31"));
    EXPECT_TRUE(index.contains("DMY"));
    EXPECT_FALSE(index.contains("SEMDIA"));
}

TEST_F(ReusoGta, CacheServesUntilTheHistoryChanges) {
    add_snapshot(hist(), days_ago(2), "Bovino", Json::array({lot("123")}));
    ASSERT_EQ(database::verificar_gta_usado_outro_dia("123").usos.size(), 1u);
    auto cached = db_gta::_get_gta_usage_cache(hist(), 30);
    // Two calls with the file unchanged must hand back the same index, not a rebuilt one.
    EXPECT_EQ(cached, db_gta::_get_gta_usage_cache(hist(), 30));
    // The count stays at one because the check's default window is also 30 days and so uses the
    // same entry.
    EXPECT_EQ(db_gta::_gta_check_cache_count(), 1u);

    // A new snapshot changes the file: the next check sees it.
    add_snapshot(hist(), days_ago(7), "Bovino", Json::array({lot("123", "C9")}));
    EXPECT_EQ(database::verificar_gta_usado_outro_dia("123").usos.size(), 2u);
    EXPECT_NE(cached, db_gta::_get_gta_usage_cache(hist(), 30));

    // At most four indexes: the fifth key empties the cache before it is stored.
    db_gta::_clear_gta_check_cache();
    // The window length is part of the cache key, so one file asked for with four lengths fills
    // four entries.
    for (int dias = 1; dias <= 4; ++dias) db_gta::_get_gta_usage_cache(hist(), dias);
    EXPECT_EQ(db_gta::_gta_check_cache_count(), 4u);
    db_gta::_get_gta_usage_cache(hist(), 5);
    EXPECT_EQ(db_gta::_gta_check_cache_count(), 1u);
}

TEST_F(ReusoGta, ChecksFromManyThreadsWhileSnapshotsAreWritten) {
    add_snapshot(hist(), days_ago(1), "Bovino", Json::array({lot("123")}));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&, t] {
            while (!stop) {
                // The six threads use windows of 30, 31 and 32 days, so pairs of them share a
                // cache entry while the others compete for the cache.
                auto v = database::verificar_gta_usado_outro_dia("123", std::nullopt, 30 + t % 3);
                // One snapshot exists before the threads start and twenty more follow on separate
                // days, so a correct answer lies between 1 and 21 at any moment. Mistakes are
                // counted here and checked after the join.
                if (v.usos.empty() || v.usos.size() > 21) ++wrong;
            }
        });
    for (int i = 0; i < 20; ++i) add_snapshot(hist(), days_ago(2 + i), "Bovino", Json::array({lot("123")}));
    // The threads must be joined before the vector is destroyed, since destroying a running
    // std::thread ends the program. For that reason, don't put an ASSERT between starting and
    // joining them.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(database::verificar_gta_usado_outro_dia("123").usos.size(), 21u);
}

TEST_F(ReusoGta, HostedServerReadsTheCompanysHistoryOnly) {
    if (fs::exists("/data")) GTEST_SKIP() << "/data exists on this machine: the hosted data root would be shared";
    s.env.set("SERVER_MODE", "1");
    config::reload();
    const fs::path root = s.app() / "data_server";
    // The root history holds a use 2 days back and ACME's one 3 days back, so the day found tells
    // which file was read.
    add_snapshot(root / "banco_rastreabilidade.db", days_ago(2), "Bovino", Json::array({lot("123")}));
    fs::create_directories(root / "ACME");
    add_snapshot(root / "ACME" / "banco_rastreabilidade.db", days_ago(3), "Bovino", Json::array({lot("123")}));

    auto none = database::verificar_gta_usado_outro_dia("123");
    EXPECT_EQ(none.gta_norm, "123");
    EXPECT_FALSE(none.usado());
    // Without a company the check still returned the key but no uses; from here to the end of the
    // test the context supplies one, in lower case.
    company_context::CompanyContext ctx("acme");
    auto v = database::verificar_gta_usado_outro_dia("123");
    ASSERT_EQ(v.usos.size(), 1u);
    EXPECT_EQ(v.usos[0].dia, days_ago(3));
}
