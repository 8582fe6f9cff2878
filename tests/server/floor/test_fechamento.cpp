// The day close, the lot close and the finished signal as the scale apps call
// them over HTTP: the archive in "backup", the day-closing password asked of
// the hosted server (a loopback stand-in), the uploads of the copies, inserts
// racing the close, and the company each signal belongs to.

#include <regex>
#include <set>
#include <thread>

#include "floor_fixture.hpp"
#include "server/main.hpp"
#include "server/services/company_access.hpp"
#include "server/services/floor/fechamento.hpp"
#include "support/central_fake.hpp"
#include "support/loopback_http.hpp"
#include "sync/cloud_link.hpp"

namespace {

using namespace floor_test;
namespace fechamento = server::floor::fechamento;
using test_support::read_file;
using test_support::write_file;

// An emptied scale file is compared with this text whole, so the close must leave exactly these 18
// columns and the closing CRLF, with no row and no byte more.
const std::string kHeader =
    "DATA,HORA,TICKET,PESO_ENTRADA,PESO_SAIDA,PESO_LIQUIDO,PLACA,MOTORISTA,FORNECEDOR,PRODUTO,OBSERVACOES,FERRO,"
    "ESPÉCIE,MACHOS,FÊMEAS,TOTAL,ORIGEM,LOTE_FECHADO\r\n";

// Fills the 18 columns of kHeader by position: after the three zero weights, six commas skip five
// empty columns so that ferro lands in the 12th, FERRO, and especie in the 13th. The two commas at
// the end leave ORIGEM and LOTE_FECHADO empty, so a new row counts as not yet closed.
std::string scale_row(const std::string& data, const std::string& ferro, const std::string& especie,
                      const std::string& total = "10") {
    return data + ",08:00,,0,0,0,,,,,," + ferro + "," + especie + ",,," + total + ",,\r\n";
}

// An empty body becomes a null Json instead of going to the parser, so a reply without a body
// shows up as a failed comparison against the expected answer.
Json body_of(const test_support::HttpResult& r) { return r.body.empty() ? Json() : Json::parse(r.body); }

// The hosted server's password route as the test wants it answered; every
// other path is an upload, answered as the uploads' stand-in does.
class PasswordServer {
public:
    PasswordServer()
        : server_([this](const test_support::RawRequest& r) {
              // rfind with position 0 tests for a prefix, so the company id that follows the route
              // does not matter here and is checked through asked() instead.
              if (r.path().rfind("/api/company/close-report-password/", 0) == 0) {
                  // The lock is held through the delay below, so answer() and asked() wait until a
                  // slow reply has been made, and one reply cannot mix two settings.
                  std::lock_guard lock(mutex_);
                  // Noted before the delay and the status are looked at, so a question that ends
                  // in an error or comes too late is on the list as well.
                  asked_.push_back(r.path() + " " + r.header("x-api-token"));
                  if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
                  // With any status but 200 the body holds no password at all; the one set by
                  // answer() is then ignored.
                  if (status_ != 200) return test_support::RawReply{status_, R"({"detail": "erro"})"};
                  return test_support::RawReply{200, Json{{"close_report_password", password_}}.dump()};
              }
              return test_support::RawReply{200, R"({"status": "success"})"};
          }) {}
    void answer(std::string password, int status = 200, int delay_ms = 0) {
        std::lock_guard lock(mutex_);
        password_ = std::move(password);
        status_ = status;
        delay_ms_ = delay_ms;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::string url() const { return server_.base(); }

private:
    mutable std::mutex mutex_;
    std::string password_;
    int status_ = 200;
    int delay_ms_ = 0;
    std::vector<std::string> asked_;
    // Declared last because its handler uses the members above: they exist before the server
    // starts to answer, and the server is destroyed before they are.
    test_support::LoopbackHttpServer server_;
};

class DayClose : public Floor {
protected:
    fs::path entry() { return *config::get_company_balanca_entrada_path(); }
    fs::path session() { return *config::get_company_balanca_session_path(); }
    fs::path backup() { return entry().parent_path() / "backup"; }
    fs::path meta() { return config::get_company_meta_path(); }

    // The session file gets one row more than the entry file: with rows = 2 the entry holds F0 and
    // F1, the session F0, F1 and S. A close that swapped the two copies would therefore be
    // noticed.
    void write_scale_files(int rows = 2) {
        std::string body;
        for (int i = 0; i < rows; ++i) body += scale_row("15/12/2026", "F" + std::to_string(i), "Bovino");
        write_file(entry(), kHeader + body);
        write_file(session(), kHeader + body + scale_row("15/12/2026", "S", "Suíno"));
        // Set after the writes, which would otherwise move the times to now. Five and three hours
        // back, the two times differ from each other and from the moment of the close, so a copy
        // that keeps its source's time can be told from one that does not.
        fs::last_write_time(entry(), fs::file_time_type::clock::now() - std::chrono::hours(5));
        fs::last_write_time(session(), fs::file_time_type::clock::now() - std::chrono::hours(3));
    }
    // Two goals and one key that is not a goal, so a test can see that a close drops the first and
    // keeps the second.
    void write_goals() {
        write_file(meta(),
                   R"({"BOVINO": {"meta": 300}, "SUINO": {"meta": 120}, "_last_daily_backup_date": "2026-12-14"})");
    }
    std::vector<std::string> backup_names() {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code given, a "backup" folder that does not exist yields an empty list
        // and no exception; the refusal tests rely on that.
        for (const auto& e : fs::directory_iterator(backup(), ec)) out.push_back(e.path().filename().string());
        // Directory order is not specified. Sorted, BALANCA_APP_SESSION_ comes before
        // BALANCA_ENTRADA_, so with one copy of each, index 0 is the session and index 1 the
        // entry.
        std::sort(out.begin(), out.end());
        return out;
    }
    test_support::HttpResult close(const std::string& body = "{}") { return post("/api/balanca/fechar", body); }
};

// Whether a report of that name reached the uploads' stand-in (waits up to 10 s).
bool uploaded(const test_support::CentralFake& central, const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
        // The list is fetched again on each pass because the uploads may arrive after the close
        // has answered. A name that turns up returns at once; a missing one costs the whole wait.
        for (const auto& req : central.requests())
            for (const auto& [field, file] : req.file_names)
                if (req.path == "/upload-report" && file == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(DayClose, WithoutAPasswordBothFilesAreArchivedEmptiedAndTheCopiesSent) {
    test_support::CentralFake central;  // answers the password question without one, and takes the uploads
    env.set("SERVER_URL", central.url());
    write_scale_files();
    write_goals();
    // Bytes and times are taken before the close, since afterwards the live files hold just the
    // header and have a new time.
    const std::string entry_bytes = read_file(entry()), session_bytes = read_file(session());
    const auto entry_time = fs::last_write_time(entry()), session_time = fs::last_write_time(session());
    // Forgets calls recorded earlier, so the push looked for at the end can only come from this
    // close.
    cloud_link_calls::clear();

    const auto r = close();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (Json{{"success", true}, {"message", "Dia fechado com sucesso"}}));

    const auto names = backup_names();
    ASSERT_EQ(names.size(), 2u);
    // The stamp is 15/12/2026 at 10:00:00, so the test depends on the service reading a held clock
    // and not the real one.
    EXPECT_EQ(names[0], "BALANCA_APP_SESSION_20261215_100000.csv");
    EXPECT_EQ(names[1], "BALANCA_ENTRADA_20261215_100000.csv");
    EXPECT_EQ(read_file(backup() / names[0]), session_bytes);
    EXPECT_EQ(read_file(backup() / names[1]), entry_bytes);
    EXPECT_EQ(fs::last_write_time(backup() / names[0]), session_time);
    EXPECT_EQ(fs::last_write_time(backup() / names[1]), entry_time);
    EXPECT_EQ(read_file(entry()), kHeader);
    EXPECT_EQ(read_file(session()), kHeader);
    // BOVINO and SUINO are gone while the backup date stays: the close removes the goals from the
    // file and does not delete or blank the file itself.
    EXPECT_EQ(Json::parse(read_file(meta())), (Json{{"_last_daily_backup_date", "2026-12-14"}}));

    // Both copies go up as reports, then the push of the record files follows.
    for (const auto& name : names) EXPECT_TRUE(uploaded(central, name)) << name;
    const auto calls = cloud_link_calls::recorded();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "agendar_envio_servidor(0.8)"), calls.end());
}

TEST_F(DayClose, ThePasswordOfTheHostedServerDecides) {
    PasswordServer hosted;
    env.set("SERVER_URL", hosted.url());
    struct Case {
        const char* name;
        std::string password;
        int status;
        std::string typed;
        Json expected;
    };
    // The answer when the password could not be learned. It differs from "Senha incorreta.", so an
    // operator can tell an unreachable check from a typing mistake.
    const Json refused = {{"success", false}, {"message", fechamento::kPasswordUnchecked}};
    // The accepted case has to stay last: it leaves copies in "backup", and each refused case
    // expects that folder to be empty. The typed "12" is a beginning of "1234" and "12345" goes on
    // after it, so a comparison that stops at the shorter text would fail one of them. In the
    // error case the typed password would match, but the 500 reply does not carry it.
    const std::vector<Case> cases = {
        {"nothing typed",
         "1234",
         200,
         "",
         {{"success", false}, {"message", "Senha obrigatória para fechar o relatório do dia."}}},
        {"wrong password", "1234", 200, "12", {{"success", false}, {"message", "Senha incorreta."}}},
        {"longer password", "1234", 200, "12345", {{"success", false}, {"message", "Senha incorreta."}}},
        {"server error", "1234", 500, "1234", refused},
        {"right password, typed with blanks",
         " 1234 ",
         200,
         " 1234 ",
         {{"success", true}, {"message", "Dia fechado com sucesso"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so every case starts from full files and from goals that a
        // wrongly accepted close would remove.
        write_scale_files();
        write_goals();
        const std::string before_entry = read_file(entry()), before_session = read_file(session());
        const std::string before_meta = read_file(meta());
        hosted.answer(c.password, c.status);
        const auto r = close(Json{{"password", c.typed}}.dump());
        // A refused close also answers 200; the outcome is told by "success" in the body, which
        // the apps have to read.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), c.expected);
        if (c.expected["success"] == false) {
            EXPECT_EQ(read_file(entry()), before_entry);
            EXPECT_EQ(read_file(session()), before_session);
            EXPECT_EQ(read_file(meta()), before_meta);
            EXPECT_TRUE(backup_names().empty());
        } else {
            EXPECT_EQ(read_file(entry()), kHeader);
        }
    }
    const auto asked = hosted.asked();
    ASSERT_FALSE(asked.empty());
    // The question names the company in the path and proves it with the company's token in the
    // X-API-Token header.
    EXPECT_EQ(asked.front(), "/api/company/close-report-password/PLANTA tok-planta");
}

TEST_F(DayClose, AHostedServerThatAnswersTooLateRefusesTheClose) {
    PasswordServer hosted;
    env.set("SERVER_URL", hosted.url());
    // The reply takes 12000 ms, longer than the 10 s the close waits, and has status 200, so the
    // error status of the table above plays no part in this refusal.
    hosted.answer("", 200, 12000);
    write_scale_files();
    const std::string before = read_file(entry());
    const auto r = fechamento::fechar_dia("{}", "PLANTA");  // the 10 s wait, without an HTTP client's own limit
    EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"message", fechamento::kPasswordUnchecked}}));
    EXPECT_EQ(read_file(entry()), before);
    EXPECT_TRUE(backup_names().empty());
}

TEST_F(DayClose, TwoClosesInOneSecondKeepFourCopies) {
    test_support::CentralFake central;
    env.set("SERVER_URL", central.url());
    for (int i = 0; i < 2; ++i) {
        // One row on the first pass and two on the second, so the two entry copies differ in
        // content and the last check can tell them apart.
        write_scale_files(i + 1);
        ASSERT_EQ(body_of(close())["success"], true);
    }
    // The second pair meets names already taken and gets "_2" before the extension instead of
    // writing over the first. "." sorts before "_", which puts the plain name ahead of the
    // numbered one.
    EXPECT_EQ(backup_names(),
              (std::vector<std::string>{
                  "BALANCA_APP_SESSION_20261215_100000.csv", "BALANCA_APP_SESSION_20261215_100000_2.csv",
                  "BALANCA_ENTRADA_20261215_100000.csv", "BALANCA_ENTRADA_20261215_100000_2.csv"}));
    EXPECT_NE(read_file(backup() / "BALANCA_ENTRADA_20261215_100000.csv"),
              read_file(backup() / "BALANCA_ENTRADA_20261215_100000_2.csv"));
}

TEST_F(DayClose, WithoutTheEntryFileTheSessionCopyIsStillSentAndTheGoalsStay) {
    test_support::CentralFake central;
    env.set("SERVER_URL", central.url());
    write_goals();
    const std::string goals = read_file(meta());

    // Neither file: nothing to archive.
    EXPECT_EQ(body_of(close()), (Json{{"success", true}, {"message", "Dia fechado com sucesso"}}));
    // A close with nothing to archive still succeeds, makes no copy and leaves the goals alone.
    EXPECT_TRUE(backup_names().empty());
    EXPECT_EQ(read_file(meta()), goals);

    write_file(session(), kHeader + scale_row("15/12/2026", "S", "Suíno"));
    EXPECT_EQ(body_of(close())["success"], true);
    EXPECT_EQ(backup_names(), (std::vector<std::string>{"BALANCA_APP_SESSION_20261215_100000.csv"}));
    EXPECT_EQ(read_file(session()), kHeader);
    // The close does not create the missing entry file, and the goals stay although a session copy
    // was made: it is the entry file that decides about them.
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(read_file(meta()), goals);
    EXPECT_TRUE(uploaded(central, "BALANCA_APP_SESSION_20261215_100000.csv"));
}

// Rows of a CSV file of the store (its lines after the header).
std::size_t rows_in(const fs::path& p) {
    // Counts line ends and takes one off for the header: kHeader alone gives 0, two rows after it
    // give 3 - 1 = 2. An empty text is handled apart, since 0 - 1 would wrap round in an unsigned
    // type. A line break inside a quoted field would count as a row; the rows written here have
    // none.
    const std::string text = read_file(p);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines == 0 ? 0 : lines - 1;
}

TEST_F(DayClose, InsertsDuringClosesAreArchivedOrStayNeverLost) {
    test_support::CentralFake central;
    env.set("SERVER_URL", central.url());
    // Both files start with their header, so rows_in can take one line off each of them and each
    // copy.
    write_file(entry(), kHeader);
    write_file(session(), kHeader);
    constexpr int kThreads = 8, kInserts = 40, kCloses = 5;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kInserts; ++i) {
                // The brand is t * 1000 + i, for example 3007 for insert 7 of thread 3. As i stays
                // below 40, no two rows are alike.
                const Json row = {
                    {"DATA", "15/12/2026"}, {"FERRO", std::to_string(t * 1000 + i)}, {"ESPÉCIE", "Bovino"}};
                // Counts the inserts the store reported as written; the sums below are held
                // against this number, not against the attempts alone.
                if (database::adicionar_balanca_entrada(row).ok) ++written;
            }
        });
    // The closes run on the main thread while the eight writers work, with a short pause so that
    // rows can gather between two closes.
    for (int c = 0; c < kCloses; ++c) {
        const auto r = fechamento::fechar_dia("{}", "PLANTA");
        EXPECT_EQ(r.status, 200) << r.body;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // All writers must be done before anything is counted, or a row still on its way would look
    // lost.
    for (auto& t : threads) t.join();
    std::size_t archived_entry = 0, archived_session = 0;
    for (const auto& name : backup_names()) {
        if (name.rfind("BALANCA_ENTRADA_", 0) == 0) archived_entry += rows_in(backup() / name);
        else archived_session += rows_in(backup() / name);
    }
    EXPECT_EQ(written.load(), kThreads * kInserts);
    // Each acknowledged row must be found once per kind of file, in a copy or still in the live
    // file: 8 * 40 = 320 in all. A row written between the copying and the emptying would make the
    // sum smaller; one copied but left in place would make it larger.
    EXPECT_EQ(archived_entry + rows_in(entry()), static_cast<std::size_t>(written.load()));
    EXPECT_EQ(archived_session + rows_in(session()), static_cast<std::size_t>(written.load()));
}

// ---- the lot close ----

class LotClose : public DayClose {};

TEST_F(LotClose, MarksTheLastRowOfTodayForTheBrandInBothFiles) {
    // Rows 0, 1 and 3 match brand 640, pigs and today. Row 2 has another brand, row 4 another
    // species and row 5 yesterday's date, so the last match is row 3, neither the first match nor
    // the last row of the file.
    const std::string rows =
        scale_row("15/12/2026", "640", "Suíno", "1") + scale_row("15/12/2026", "640", "Suíno", "2") +
        scale_row("15/12/2026", "641", "Suíno", "9") + scale_row("15/12/2026", "640", "Suíno", "3") +
        scale_row("15/12/2026", "640", "Bovino", "4") + scale_row("14/12/2026", "640", "Suíno", "5");
    for (const char* asked : {"Suíno", "SUINO"}) {
        SCOPED_TRACE(asked);
        // Both files are written again for each spelling, as the mark of the first pass would
        // otherwise satisfy the second.
        write_file(entry(), kHeader + rows);
        write_file(session(), kHeader + rows);
        // The brand is sent with blanks around it and must still find the rows holding "640".
        const auto r = post("/api/close-lote", Json{{"species", asked}, {"ferro", " 640 "}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(r), (Json{{"success", true}, {"message", "Lote fechado"}}));
        for (const auto& file : {entry(), session()}) {
            auto t = database::safe_read_csv(file);
            ASSERT_TRUE(t);
            std::vector<std::string> marks;
            for (std::size_t i = 0; i < t.table.row_count(); ++i) marks.emplace_back(t.table.get(i, "LOTE_FECHADO"));
            // One "S" at index 3 and nothing elsewhere: the earlier rows of the same lot are not
            // marked, and the session file gets the same mark as the entry file.
            EXPECT_EQ(marks, (std::vector<std::string>{"", "", "", "S", "", ""})) << file;
        }
    }
}

TEST_F(LotClose, RefusesWhatItCannotClose) {
    struct Case {
        const char* name;
        std::optional<std::string> entry_rows;  // nothing: no entry file
        Json body;
        int status;
        std::string message;
    };
    // The blank brand comes with an existing file, so its 400 cannot be due to a missing one. The
    // last two cases have the right brand but the wrong day or species, and both get the same 404
    // message.
    const std::vector<Case> cases = {
        {"no brand", kHeader, {{"ferro", "  "}}, 400, "Ferro não informado"},
        {"no file", std::nullopt, {{"ferro", "640"}}, 404, "Arquivo não encontrado"},
        {"only yesterday's rows",
         kHeader + scale_row("14/12/2026", "640", "Suíno"),
         {{"ferro", "640"}},
         404,
         "Nenhum registro encontrado para este ferro hoje"},
        {"another species (the default is pigs)",
         kHeader + scale_row("15/12/2026", "640", "Bovino"),
         {{"ferro", "640"}},
         404,
         "Nenhum registro encontrado para este ferro hoje"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes what the case before left behind; without this the "no file" case would find the
        // file of the blank brand.
        fs::remove(entry(), ec);
        if (c.entry_rows) write_file(entry(), *c.entry_rows);
        const std::string before = c.entry_rows ? read_file(entry()) : "";
        const auto r = post("/api/close-lote", c.body.dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), (Json{{"success", false}, {"message", c.message}}));
        if (c.entry_rows) {
            EXPECT_EQ(read_file(entry()), before);
        }
    }
}

// ---- the finished signal ----

TEST_F(DayClose, TheFinishedSignalIsKeptPerSpeciesUntilClearedOrTheDayCloses) {
    // The signals live in one object for the whole process, so one left by an earlier test would
    // still be there.
    server::FINALIZADO_STATE().clear_all();
    // The species goes into the address as it stands, which is why callers pass "Suíno" already
    // encoded: í is the two bytes C3 AD in UTF-8.
    auto state = [&](const std::string& species) { return body_of(get("/api/balanca/finalizado?species=" + species)); };
    EXPECT_EQ(state("Bovino"), (Json{{"active", false}, {"ferro", ""}, {"ts", nullptr}}));

    // "active" is left out here, and the signal is still raised; the brand is stored without its
    // blanks.
    ASSERT_EQ(body_of(post("/api/balanca/finalizado", R"({"species": "Suíno", "ferro": " 640 "})")),
              (Json{{"success", true}}));
    Json pig = state("Su%C3%ADno");
    EXPECT_EQ(pig["active"], true);
    EXPECT_EQ(pig["ferro"], "640");
    EXPECT_TRUE(pig["ts"].is_number());
    EXPECT_EQ(state("Bovino")["active"], false);

    // A name that is not exactly one of the two is cattle.
    post("/api/balanca/finalizado", R"({"species": "suíno", "ferro": "77"})");
    // The lower-case "suíno" landed on cattle and did not touch the pigs' 640. Cattle keeps 77
    // from here on, so the day close at the end has an active signal to clear.
    EXPECT_EQ(state("Bovino")["ferro"], "77");
    EXPECT_EQ(state("Su%C3%ADno")["ferro"], "640");

    post("/api/balanca/finalizado", R"({"species": "Suíno", "active": false})");
    EXPECT_EQ(state("Su%C3%ADno")["active"], false);
    EXPECT_EQ(state("Su%C3%ADno")["ferro"], "");

    // The day close starts the company's signals again.
    test_support::CentralFake central;
    env.set("SERVER_URL", central.url());
    write_scale_files();
    ASSERT_EQ(body_of(close())["success"], true);
    EXPECT_EQ(state("Bovino"), (Json{{"active", false}, {"ferro", ""}, {"ts", nullptr}}));
}

class HostedFinished : public Floor {
protected:
    // The record comes before the token for each company, and both companies have valid tokens, so
    // the refusals in the test are about whose token it is.
    HostedFinished() : Floor(true) {
        for (const char* id : {"A", "B"}) {
            server::company_access::save_company_record({{"company_id", id}, {"name", std::string("Empresa ") + id}});
            tokens[id] = server::company_access::generate_company_api_token(id);
        }
        server::FINALIZADO_STATE().clear_all();
    }
    std::map<std::string, std::string> tokens;
};

TEST_F(HostedFinished, OneCompanysSignalIsNotSeenByAnother) {
    speak_for("A", tokens["A"]);
    post("/api/balanca/finalizado", R"({"species": "Bovino", "ferro": "640"})");
    // Asked without a species, the signal answers for cattle; the lot close without one looks for
    // pigs, as the row written below for company B shows.
    EXPECT_EQ(body_of(get("/api/balanca/finalizado"))["ferro"], "640");
    speak_for("B", tokens["B"]);
    EXPECT_EQ(body_of(get("/api/balanca/finalizado"))["active"], false);
    // And the lot close of the hosted server asks for the company's own token.
    write_file(*config::get_company_balanca_entrada_path("B"), kHeader + scale_row("15/12/2026", "640", "Suíno"));
    const std::string before = read_file(*config::get_company_balanca_entrada_path("B"));
    // Names company B but brings A's token, which is valid for A alone; B's file must stay byte
    // for byte as it was.
    speak_for("B", tokens["A"]);
    EXPECT_NE(post("/api/close-lote", R"({"ferro": "640"})").status, 200);
    EXPECT_EQ(read_file(*config::get_company_balanca_entrada_path("B")), before);
    speak_for("B", tokens["B"]);
    // The same request with B's own token succeeds, so it was the token and not the row or the
    // date that stopped the one before.
    EXPECT_EQ(post("/api/close-lote", R"({"ferro": "640"})").status, 200);
}

}  // namespace
