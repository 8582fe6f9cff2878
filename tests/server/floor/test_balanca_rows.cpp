// The scale entry over loopback HTTP: the brand check against the brands of the
// day, the scale files both rows land in, the extras of confirmed brands, the
// caps, the outbox's repeated writes, and the correction of one row.

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "floor_fixture.hpp"
#include "server/services/company_access.hpp"
#include "server/services/floor/balanca_rows.hpp"
#include "support/http_client.hpp"
#include "support/read_only_file.hpp"

namespace {

namespace fd = server::floor::ferros_dia;
namespace idem = server::floor::idempotency;
namespace fs = std::filesystem;
using floor_test::kDay;
using test_support::read_file;

Json parse(const std::string& text) { return Json::parse(text); }

// The entry file holds the permanent rows and the session file the rows of the day. An insert must
// reach both or neither, so tests that count rows or compare bytes look at the two together.
constexpr const char* kEntry = "CONTROLE_BALANCA_ENTRADA.csv";
constexpr const char* kSession = "BALANCA_SESSION_CACHE.csv";

// Builds a row of seven keys, a number the cap test counts on. The total is 12 unless given, which
// is the 12 that confirmed brands add to the extras below. The sex counts start at zero, so a test
// that needs them sets them itself.
Json row(const std::string& ferro, const std::string& especie = "Bovino", const std::string& total = "12") {
    return Json{{"DATA", "15/12/2026"}, {"HORA", "10:00:00"}, {"FERRO", ferro}, {"ESPÉCIE", especie},
                {"MACHOS", "0"},        {"FÊMEAS", "0"},      {"TOTAL", total}};
}

// A desktop whose day backup lists cattle 640 and 702 and pigs 5.
class ScaleEntry : public floor_test::Floor {
protected:
    // The cattle come to 19 animals: brand 640 brings its total of 12, and brand 702 has a total
    // of 0, so its 3 and 4 are added instead. The check of the day's meta count further down
    // relies on this sum.
    ScaleEntry() {
        snapshot("Bovino", {{"640", "12"}, {"702", "0", "3", "4"}});
        snapshot("Suíno", {{"5", "30"}});
    }
    fs::path file(const char* name) const { return data() / name; }
    TextTable table(const char* name) const { return database::safe_read_csv(file(name)).table; }
    // A file that does not exist reads as an empty text, so comparing with "" accepts both a file
    // never created and one left with no bytes.
    std::string bytes(const char* name) const { return fs::exists(file(name)) ? read_file(file(name)) : ""; }
    // A species without extras reads as 0, because operator[] makes a zero for a missing key.
    long long extras(const std::string& key) { return fd::load_extras()[key]; }
    // The optional second argument carries extra header lines, which the outbox test uses for its
    // idempotency key.
    test_support::HttpResult insert(const Json& body, std::vector<std::string> more = {}) {
        return post("/api/balanca/insert", body.dump(), std::move(more));
    }
    // Takes the body as text, so a test can send an index or a data value of any JSON type.
    test_support::HttpResult update(const std::string& body) { return post("/api/balanca/update", body); }
};

TEST_F(ScaleEntry, AListedBrandIsWrittenToBothFilesAsReceived) {
    Json body = row("640--5");
    // A number and a boolean go in to show how they are stored: 17 becomes the text "17", and
    // false becomes "False" with a capital letter.
    body["TICKET"] = 17;
    body["LOTE_FECHADO"] = false;
    auto r = insert(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body), parse(R"({"success": true, "message": "Registro adicionado à Balança"})"));
    for (const char* name : {kEntry, kSession}) {
        SCOPED_TRACE(name);
        TextTable t = table(name);
        ASSERT_EQ(t.row_count(), 1u);
        // The part after the two hyphens does not count for the check, since only 640 is in the
        // backup, yet the file keeps the whole text "640--5".
        EXPECT_EQ(t.get(0, "FERRO"), "640--5");
        EXPECT_EQ(t.get(0, "TICKET"), "17");
        EXPECT_EQ(t.get(0, "LOTE_FECHADO"), "False");
    }
    // TICKET and LOTE_FECHADO were sent and still the header equals the standard list, so both are
    // standard columns and not ones added by this row.
    EXPECT_EQ(table(kEntry).columns(), db_balanca::COLUNAS_BALANCA());
}

TEST_F(ScaleEntry, AnUnknownBrandAsksFirstAndCountsTheConfirmedAnimals) {
    auto r = insert(row("999"));
    ASSERT_EQ(r.status, 409);
    EXPECT_EQ(parse(r.body), parse(R"({"success": false, "error": "ferro_nao_encontrado",
        "message": "Ferro 999 não encontrado no backup de Bovino do dia. Adicionar mesmo assim?"})"));
    // The 409 is a question and not a write, so neither file may have been touched when the
    // desktop or phone asks its user.
    EXPECT_EQ(bytes(kEntry), "");
    EXPECT_EQ(bytes(kSession), "");
    // FERRO is erased and not just left blank, so the brand to check can come from LOTE alone.
    Json lote = row("");
    lote.erase("FERRO");
    lote["LOTE"] = "999";
    EXPECT_EQ(insert(lote).status, 409) << "the lot stands for the brand";

    Json confirmed = row("999");
    confirmed["confirm_unknown_ferro"] = true;
    ASSERT_EQ(insert(confirmed).status, 200);
    // The confirmation flag is itself a key of the row and is stored like the others, as the text
    // "True".
    EXPECT_EQ(table(kEntry).get(0, "confirm_unknown_ferro"), "True");
    EXPECT_EQ(extras("BOVINO"), 12);

    // With a total of 0 the animals are counted as 3 + 4 = 7, which takes the extras from 12 to
    // 19.
    confirmed = row("998", "Bovino", "0");
    confirmed["MACHOS"] = "3";
    confirmed["FÊMEAS"] = "4";
    confirmed["confirm_unknown_ferro"] = true;
    ASSERT_EQ(insert(confirmed).status, 200);
    EXPECT_EQ(extras("BOVINO"), 19) << "males plus females without a total";
    // The day's count for cattle is the 19 of the backup plus the 19 confirmed extras, so a
    // confirmed brand raises the expected number of animals too.
    EXPECT_EQ((*fd::ferros_validos_do_dia())["meta"]["BOVINO"], 19 + 19);

    confirmed = row("997");
    // Only a real confirmation may skip the question. A non-empty text such as "false" would pass
    // a plain truth test, so this case pins that it does not.
    confirmed["confirm_unknown_ferro"] = "false";
    EXPECT_EQ(insert(confirmed).status, 409) << "a text false is no confirmation";
}

TEST_F(ScaleEntry, WhichRowsTheCheckLeavesAlone) {
    // Adds a third species to the day's backup, so that buffalo rows are checked as well. Sheep
    // stay out of it and show the case of a species without a list.
    snapshot("Búfalo", {{"100", "2"}});
    struct Case {
        const char* name;
        Json body;
        long status;
    } cases[] = {
        {"a species the backup does not list", row("999", "Ovino"), 200},
        {"no brand", row(""), 200},
        {"no species", row("999", ""), 200},
        {"the pig's other spelling, listed", row("5--2", "SUINO"), 200},
        {"the pig's other spelling, not listed", row("6", "SUÍNO"), 409},
        {"an upper-case buffalo is the same species", row("999", "BUFALO"), 409},
        {"a listed buffalo", row("100", "Búfalo"), 200},
        {"a brand with a trailing .0", row("702.0", "Bovino"), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(insert(c.body).status, c.status);
    }
    // Six of the eight cases answer 200 and leave a row, and the two 409 answers leave none. No
    // row here was confirmed, so the extras stay empty even though brand 999 was written for a
    // species without a list.
    EXPECT_EQ(table(kEntry).row_count(), 6u);
    EXPECT_TRUE(fd::load_extras().empty());
}

// The first row is written before the new key exists, so the header has to grow on files that
// already hold data. The old row then reads as empty in the new column, and the new column goes
// last so that the others keep their places.
TEST_F(ScaleEntry, ANewKeyBecomesAColumnOfBothFiles) {
    ASSERT_EQ(insert(row("640")).status, 200);
    Json body = row("702");
    body["X"] = "novo";
    ASSERT_EQ(insert(body).status, 200);
    for (const char* name : {kEntry, kSession}) {
        SCOPED_TRACE(name);
        TextTable t = table(name);
        ASSERT_EQ(t.row_count(), 2u);
        EXPECT_EQ(t.columns().back(), "X");
        EXPECT_EQ(t.get(0, "X"), "");
        EXPECT_EQ(t.get(1, "X"), "novo");
    }
}

TEST_F(ScaleEntry, RowsBeyondTheCapsAreRefusedWhole) {
    // Fills the row up to exactly the given number of keys. The row starts with 7, so wide(65)
    // adds K7 to K64, which is 58 keys, and wide(64) stops one short of that and is accepted.
    auto wide = [](int keys) {
        Json b = row("640");
        for (int i = static_cast<int>(b.size()); i < keys; ++i) b["K" + std::to_string(i)] = "v";
        return b;
    };
    Json long_key = row("640");
    long_key[std::string(65, 'K')] = "v";
    Json long_value = row("640");
    long_value["OBSERVACOES"] = std::string(1001, 'x');
    Json nested = row("640");
    // The inner string is within the limit at 1000 characters, but the list's brackets and quotes
    // count in the stored text and push it over. The cap is thus measured on what would be
    // written, not on the parts received.
    nested["OBSERVACOES"] = Json::array({std::string(1000, 'x')});
    struct Case {
        const char* name;
        std::string body;
    } refused[] = {
        {"65 keys", wide(65).dump()},
        {"a key of 65 bytes", long_key.dump()},
        {"a value of 1001 bytes", long_value.dump()},
        {"a value whose stored text is longer", nested.dump()},
        {"a list instead of a row", "[1, 2]"},
        {"an empty row", "{}"},
        {"a row of blanks", R"({"FERRO": " ", "TOTAL": ""})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = post("/api/balanca/insert", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(parse(r.body), parse(R"({"success": false, "message": "Dados inválidos"})"));
    }
    // Checked after the whole loop: not one refused row may have left a shortened or partial line
    // behind.
    EXPECT_EQ(bytes(kEntry), "");
    // A body that is not JSON at all fails earlier than the row checks and answers 500, unlike
    // valid JSON of the wrong shape, which gets 400.
    EXPECT_EQ(post("/api/balanca/insert", "{nao json").status, 500);

    // The accepted side of each limit: 64 keys and 1000 bytes pass where 65 and 1001 were refused,
    // so an off-by-one in either cap shows up here.
    long_value["OBSERVACOES"] = std::string(1000, 'x');
    EXPECT_EQ(insert(wide(64)).status, 200) << "64 keys";
    EXPECT_EQ(insert(long_value).status, 200) << "1000 bytes";
}

TEST_F(ScaleEntry, AFailedWriteLeavesTheFilesAndTheExtrasAsTheyWere) {
    Json confirmed = row("999");
    confirmed["confirm_unknown_ferro"] = true;
    {
        // The rows of a day go at the end of both files; the day's file refuses.
        ASSERT_EQ(insert(row("640")).status, 200);
        // Taken after one good insert, so the comparison shows that an existing row survives while
        // the failed one is removed.
        const std::string before = bytes(kEntry);
        // The lock lives only until the inner block ends, before the files are removed and
        // replaced below. The checks run only if travado() says the file really refuses writes.
        test_support::ArquivoSomenteLeitura locked(file(kSession));
        if (locked.travado()) {
            auto r = insert(confirmed);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(parse(r.body)["success"], false);
            EXPECT_EQ(bytes(kEntry), before) << "the entry file's row is taken back";
            EXPECT_EQ(extras("BOVINO"), 0);
        }
    }
    // A day's file that cannot even be read (a folder in its place).
    fs::remove(file(kEntry));
    fs::remove(file(kSession));
    // A folder under the file's name makes the day's file fail for reading too. The entry file was
    // removed just before, so it must stay absent or empty, and the confirmed animals must not be
    // counted for a row that was not stored.
    fs::create_directories(file(kSession));
    auto r = insert(confirmed);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(extras("BOVINO"), 0);
    EXPECT_EQ(bytes(kEntry), "") << "both files or neither";
}

TEST_F(ScaleEntry, TheOutboxMaySendAWriteAgain) {
    const std::vector<std::string> key{"Idempotency-Key: lote-640_a"};
    auto first = insert(row("640"), key);
    // The second send has the same key and body, as after a lost answer. It gets the first answer
    // back word for word, and the row counts of 1 show that nothing was written twice.
    auto again = insert(row("640"), key);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(table(kEntry).row_count(), 1u);
    EXPECT_EQ(table(kSession).row_count(), 1u);

    const std::vector<std::string> other{"Idempotency-Key: lote-999"};
    // The 409 must not be remembered under this key. If it were, the confirmed row sent next with
    // the same key would get the question again and could not be saved.
    EXPECT_EQ(insert(row("999"), other).status, 409);
    Json confirmed = row("999");
    confirmed["confirm_unknown_ferro"] = true;
    EXPECT_EQ(insert(confirmed, other).status, 200) << "a question is not kept";
    EXPECT_EQ(table(kEntry).row_count(), 2u);

    // A key with a blank or an accent, with a slash, or with 65 characters is refused with 400.
    // The row count of 3 at the end shows that none of these sends wrote a row.
    for (const char* bad : {"Idempotency-Key: com espaço", "Idempotency-Key: a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(insert(row("640"), {bad}).status, 400);
    }
    EXPECT_EQ(insert(row("640"), {"Idempotency-Key: " + std::string(65, 'k')}).status, 400);

    set_day(16, 11);  // more than a day later the key is new again
    EXPECT_EQ(insert(row("640"), key).status, 200);
    EXPECT_EQ(table(kEntry).row_count(), 3u);
}

TEST(Idempotency, OneWriteForConcurrentSendsAndTheCaps) {
    // The remembered answers belong to the whole process, so they are dropped first and the exact
    // size checked below counts this test's keys alone.
    idem::forget_all();
    server::Request r;
    r.path = "/api/balanca/insert";
    r.headers = {{"Idempotency-Key", "k1"}};
    std::atomic<int> writes{0};
    // The pause keeps the first write running while the other threads arrive, so they meet a write
    // in progress and not a finished answer. The body carries the write count, which would differ
    // if a second write ran.
    auto slow = [&] {
        ++writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return server::Response::json(200, {{"n", writes.load()}});
    };
    std::vector<std::thread> phones;
    std::vector<std::string> bodies(4);
    // Each thread fills its own slot of a vector that no longer grows, so no lock is needed. The
    // index is captured by copy because the loop changes it while threads run.
    for (int i = 0; i < 4; ++i) phones.emplace_back([&, i] { bodies[i] = idem::run_once(r, "A", slow).body; });
    for (auto& t : phones) t.join();
    EXPECT_EQ(writes, 1);
    for (const auto& b : bodies) EXPECT_EQ(b, bodies[0]);
    EXPECT_EQ(parse(idem::run_once(r, "B", slow).body)["n"], 2) << "keys are the company's own";

    auto quick = [&] { return server::Response::json(200, {{"n", ++writes}}); };
    // Runs one key more than a company may hold, c0 up to c followed by the cap, so exactly one
    // has to go.
    for (std::size_t i = 0; i <= idem::kMaxPerCompany; ++i) {
        r.headers = {{"Idempotency-Key", "c" + std::to_string(i)}};
        idem::run_once(r, "C", quick);
    }
    // One key of A, one of B and a full C. Filling C does not push out the keys of the other two.
    EXPECT_EQ(idem::size(), 2 + idem::kMaxPerCompany);
    r.headers = {{"Idempotency-Key", "c0"}};
    const int before = writes;
    idem::run_once(r, "C", quick);
    EXPECT_EQ(writes, before + 1) << "the oldest key of a full company went first";
    idem::forget_all();
}

TEST_F(ScaleEntry, ACorrectionChangesOnlyTheRowItAddresses) {
    // The males are 3 but the total stays 12 on insert, as received. Only a later correction works
    // the total out again.
    Json with_males = row("640");
    with_males["MACHOS"] = "3";
    ASSERT_EQ(insert(with_males).status, 200);
    ASSERT_EQ(insert(row("702")).status, 200);
    // n = 2 permanent rows; index 2 is the first row of the day's file.
    Json change = {{"index", 2}, {"data", {{"FERRO", "641"}, {"NAO_EXISTE", "x"}}}};
    // Indexes run over the permanent rows first and then over the day's rows. With two rows in
    // each file, 0 and 1 are permanent, and 2 and 3 are the day's.
    auto r = update(change.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body), parse(R"({"success": true, "message": "Registro atualizado"})"));
    EXPECT_EQ(table(kSession).get(0, "FERRO"), "641");
    EXPECT_FALSE(table(kSession).has_column("NAO_EXISTE")) << "no column is added";
    EXPECT_EQ(table(kEntry).get(0, "FERRO"), "640") << "the permanent rows stay";
    EXPECT_EQ(table(kEntry).get(1, "FERRO"), "702");

    // An index sent as text works like a number. The 3 males from the insert and the 5 new females
    // give the total of 8.
    ASSERT_EQ(update(R"({"index": "0", "data": {"FÊMEAS": 5}})").status, 200);
    EXPECT_EQ(table(kEntry).get(0, "FÊMEAS"), "5");
    EXPECT_EQ(table(kEntry).get(0, "TOTAL"), "8") << "the total follows the sex counts";
    EXPECT_EQ(table(kSession).get(0, "TOTAL"), "12") << "its twin in the day's file stays";
    EXPECT_EQ(table(kEntry).get(1, "TOTAL"), "12");

    ASSERT_EQ(update(R"({"index": 1, "data": {"MACHOS": "dois"}})").status, 200);
    EXPECT_EQ(table(kEntry).get(1, "TOTAL"), "12") << "a count that is not whole leaves the total";

    struct Case {
        const char* name;
        const char* body;
        long status;
    } refused[] = {
        {"empty data", R"({"index": 0, "data": {}})", 400},
        {"empty body", "{}", 400},
        {"no index", R"({"data": {"FERRO": "1"}})", 400},
        {"null index", R"({"index": null, "data": {"FERRO": "1"}})", 400},
        {"data not an object", R"({"index": 0, "data": ["FERRO"]})", 400},
        {"beyond every row", R"({"index": 999, "data": {"FERRO": "1"}})", 404},
        {"not a number", R"({"index": "abc", "data": {"FERRO": "1"}})", 404},
        {"negative", R"({"index": -1, "data": {"FERRO": "1"}})", 404},
        {"a fraction", R"({"index": 0.5, "data": {"FERRO": "1"}})", 404},
    };
    // The refused cases are compared byte for byte at the end, so even a rewrite of the same rows
    // in another form would be noticed. There are four rows in all, so 999 is past the last one.
    const std::string entry_before = bytes(kEntry), session_before = bytes(kSession);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto answer = update(c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(parse(answer.body)["message"],
                  c.status == 400 ? "Dados inválidos" : "Registro não encontrado para atualização");
    }
    EXPECT_EQ(bytes(kEntry), entry_before);
    EXPECT_EQ(bytes(kSession), session_before);
}

// Eight phones insert 100 rows each while another thread saves records through the desktop's own
// function. A lost update would leave the row counts short even if each request answered 200.
TEST_F(ScaleEntry, PhonesAndTheDesktopsSaverTogetherLoseNoRow) {
    std::atomic<bool> phones_done{false};
    // A plain int is enough: only the saver thread changes it, and the test reads it after the
    // join.
    int saved = 0;
    std::thread saver([&] {
        while (!phones_done) {
            Json rec = {
                {"FERRO", "D" + std::to_string(saved)}, {"ESPÉCIE", "Bovino"}, {"TOTAL", "1"}, {"DATA", "15/12/2026"}};
            if (database::salvar_registro(rec).ok) ++saved;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a typist's pace, not a flood
        }
    });
    std::vector<std::thread> phones;
    std::atomic<int> failures{0};
    std::mutex seen_mutex;
    std::string seen;
    for (int p = 0; p < 8; ++p)
        phones.emplace_back([&, p] {
            for (int i = 0; i < 100; ++i) {
                // The numbers run from 0 to 799 without repeats, and each brand passes as the
                // listed 640, so no row stops for a question.
                auto r = insert(row("640--" + std::to_string(p * 100 + i)));
                if (r.status == 200) continue;
                ++failures;
                std::lock_guard lock(seen_mutex);
                // Keeps the last failure for the message of the check below; the mutex is needed
                // because several phones may fail at once.
                seen = std::to_string(r.status) + " " + r.body + r.error;
            }
        });
    for (auto& t : phones) t.join();
    phones_done = true;
    saver.join();
    EXPECT_EQ(failures, 0) << seen;
    // Exactly 800 in both files, which also shows that the saver's records do not land in the
    // scale files.
    EXPECT_EQ(table(kEntry).row_count(), 800u);
    EXPECT_EQ(table(kSession).row_count(), 800u);
    EXPECT_GT(saved, 0);
    EXPECT_EQ(database::safe_read_csv(*config::get_csv_path("Bovino")).table.row_count(),
              static_cast<std::size_t>(saved) + 2)
        << "the desktop's records beside the snapshot's two";
}

class HostedScaleEntry : public floor_test::Floor {
protected:
    // The registry cache is dropped here and again in the destructor, so that one test's companies
    // are not served to the next. Each company gets its own token, kept under its id for
    // speak_for.
    HostedScaleEntry() : Floor(true) {
        server::company_access::forget_registry_cache();
        for (const char* id : {"A", "B"}) {
            server::company_access::save_company_record({{"company_id", id}, {"name", id}});
            tokens[id] = server::company_access::generate_company_api_token(id);
            config::ensure_company_dirs(id);
        }
    }
    ~HostedScaleEntry() override { server::company_access::forget_registry_cache(); }
    std::map<std::string, std::string> tokens;
};

TEST_F(HostedScaleEntry, EachCompanyWritesItsOwnFilesAndKeys) {
    snapshot("Bovino", {{"640", "12"}}, "A");
    auto r = test_support::http_request("POST", server().url("/api/balanca/insert?company_id=A"), row("640").dump(),
                                        {"Content-Type: application/json"});
    // The refusal must also not fall back to the common data folder, which is why the entry file
    // is looked for there.
    EXPECT_NE(r.status, 200) << "a company named without its token";
    EXPECT_FALSE(fs::exists(config::_data_base() / kEntry));

    // One key serves both companies on purpose. If keys were shared, B's stored 200 would be
    // handed to A's confirmed row, and A would end with no row of its own.
    const std::vector<std::string> key{"Idempotency-Key: mesma-chave"};
    speak_for("A", tokens["A"]);
    EXPECT_EQ(post("/api/balanca/insert", row("999").dump(), key).status, 409) << "A's backup checks A's rows";
    speak_for("B", tokens["B"]);
    EXPECT_EQ(post("/api/balanca/insert", row("999").dump(), key).status, 200) << "B has no backup of the day";
    speak_for("A", tokens["A"]);
    Json confirmed = row("999");
    confirmed["confirm_unknown_ferro"] = true;
    EXPECT_EQ(post("/api/balanca/insert", confirmed.dump(), key).status, 200) << "keys are each company's own";
    for (const char* id : {"A", "B"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(database::safe_read_csv(config::company_folder(id) / kSession).table.row_count(), 1u);
    }
    // B's row was accepted without a confirmation, so its 12 animals are not extras, while A's
    // confirmed 12 are.
    EXPECT_EQ(fd::load_extras(std::string("A"))["BOVINO"], 12);
    EXPECT_TRUE(fd::load_extras(std::string("B")).empty());
}

}  // namespace
