// The connection monitor's online check and pull against a hosted server on
// loopback: the retry of the check, how the status times are read, which
// species are downloaded, and the rules that keep a local file; the loop's
// passes with scripted checks; the daily backup.

#include <gtest/gtest.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "support/http_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/monitor.hpp"

using namespace test_support;
namespace fs = std::filesystem;
namespace sync_ = db_server_sync;

namespace {

// The header and one row, the smallest text the pull accepts as a record file; the replies it
// refuses further down lack this header or come with an error status.
const std::string kCsv = "HORA,CURRAL,FERRO\n07:10,3,10\n";

// The last-upload record the uploads keep: a map of the test's own.
std::mutex g_mu;
std::map<std::string, double> g_uploaded;
// A path with no entry gives 0.0, a time before any real save, so a file that was never uploaded
// counts as local work still to be sent.
double last_upload_of(const fs::path& p) {
    std::lock_guard lock(g_mu);
    auto it = g_uploaded.find(p.string());
    return it == g_uploaded.end() ? 0.0 : it->second;
}
void mark_uploaded(const fs::path& p, double t) {
    std::lock_guard lock(g_mu);
    g_uploaded[p.string()] = t;
}

// Seconds with their fraction, in the same unit as the upload record and the server's status. Near
// 1.7e9 a double holds steps of about a quarter of a microsecond, so the nanoseconds are rounded.
// A failed stat leaves the zeroed struct and gives 0.
double mtime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The map outlives each test, so an upload noted by one test is removed before the
            // next can see it.
            std::lock_guard lock(g_mu);
            g_uploaded.clear();
        }
        sync_::_set_upload_record(&last_upload_of, &mark_uploaded);
        // The handler reads online, status and download under mu, because requests may be served
        // on another thread than the test's. Any path other than the check and the status gets the
        // download reply, so a test changes what a pull receives by assigning a field.
        fake = std::make_unique<HttpFake>([this](const FakeRequest& q) {
            std::lock_guard lock(mu);
            if (q.path == "/teste_imediato") return online.empty() ? FakeReply{200, "ok"} : next(online);
            if (q.path == "/api/active-data/status") return FakeReply{200, status.dump()};
            return download;
        });
        // The address is known only once the server is up, and the configuration is reloaded after
        // the variable is set. Tests that change SERVER_URL repeat the two steps in this order.
        env.set("SERVER_URL", fake->base());
        config::reload();
        cloud_link_calls::clear();
    }
    void TearDown() override {
        // Null pointers give the uploads their own record back, so no later code calls this file's
        // functions.
        sync_::_set_upload_record(nullptr, nullptr);
        // The server stops here, while the mutex and the fields its handler uses still exist.
        fake.reset();
        config::reload();
    }
    // Takes the first status off the list, so successive checks get successive answers. The list
    // must not be empty and the caller must hold mu; the handler sees to both.
    static FakeReply next(std::vector<int>& codes) {
        const int c = codes.front();
        codes.erase(codes.begin());
        return FakeReply{c, "x"};
    }
    fs::path cattle() { return *config::get_csv_path("Bovino"); }
    // Counts the downloads since the current server started, of whatever species. A test that
    // replaces fake starts again from zero.
    size_t downloads() {
        size_t n = 0;
        for (const auto& r : fake->requests())
            if (r.path.ends_with("/download")) ++n;
        return n;
    }
    // The request is looked up as exact text, delay included, so a different delay than 0.5 would
    // read as no push requested.
    bool push_requested() {
        const auto calls = cloud_link_calls::recorded();
        return std::find(calls.begin(), calls.end(), "agendar_envio_servidor(0.5)") != calls.end();
    }

    TestEnv env;
    std::mutex mu;
    Json status = Json::object();
    FakeReply download{200, kCsv, "text/csv"};
    std::vector<int> online;  // the check's statuses in turn; empty: always 200
    std::unique_ptr<HttpFake> fake;
};

TEST_F(MonitorTest, OnlineCheckRetriesOnce) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        bool online;
        size_t requests;
    };
    for (const Case& c : {Case{"answers", {200}, true, 1}, Case{"second try answers", {503, 200}, true, 2},
                          Case{"both fail", {503, 500}, false, 2}}) {
        // The server keeps its requests across the cases, so each case is measured by the
        // difference. For {503, 200} it must be 2: one failed try and one retry.
        const size_t before = fake->requests_to("/teste_imediato").size();
        {
            std::lock_guard lock(mu);
            online = c.statuses;
        }
        EXPECT_EQ(sync_::verificar_servidor_online(), c.online) << c.name;
        EXPECT_EQ(fake->requests_to("/teste_imediato").size() - before, c.requests) << c.name;
    }
    // Nothing is expected to listen on port 1, so the connection is refused and the check has to
    // return false without any answer.
    env.set("SERVER_URL", "http://127.0.0.1:1");
    config::reload();
    EXPECT_FALSE(sync_::verificar_servidor_online());
}

TEST_F(MonitorTest, AMissingFileIsPulledWithTheServersTimeAndNotPushedBack) {
    // Milliseconds read as seconds; the pigs are absent from the status.
    status = {{"Bovino", 1'700'000'000'000.0}};
    auto r = sync_::puxar_dados_do_servidor();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Atualizado: Bovino");
    EXPECT_EQ(read_file(cattle()), kCsv);
    // The status gave 1'700'000'000'000; divided by 1000 it becomes 1'700'000'000 seconds, and the
    // new file is stamped with that instead of the moment of the download.
    EXPECT_DOUBLE_EQ(mtime(cattle()), 1'700'000'000.0);
    EXPECT_EQ(downloads(), 1u);
    // The download is the last request of the pull, after the status, so back() is the one to look
    // at.
    const auto dl = fake->requests().back();
    EXPECT_EQ(dl.path, "/api/active-data/Bovino/download");
    EXPECT_TRUE(dl.query.count("company_id"));
    EXPECT_FALSE(fs::exists(*config::get_csv_path("Suíno")));

    // The local time now equals the server's, so nothing is newer on either side: the second pull
    // neither downloads again nor asks for a push.
    r = sync_::puxar_dados_do_servidor();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Já está atualizado");
    EXPECT_EQ(downloads(), 1u);
    EXPECT_FALSE(push_requested());
}

TEST_F(MonitorTest, LocalWorkNotYetUploadedIsNeverOverwritten) {
    files::write_atomic(cattle(), "HORA,CURRAL,FERRO\n08:00,9,LOCAL\n");
    mark_uploaded(cattle(), mtime(cattle()) - 60);  // saved after its last upload
    // By time alone the server's copy wins by an hour. The save that was not uploaded comes first,
    // so the pull leaves the file and asks for a push instead.
    status = {{"Bovino", mtime(cattle()) + 3600}};
    auto r = sync_::puxar_dados_do_servidor();
    EXPECT_EQ(r.message, "Já está atualizado");
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(push_requested());
    EXPECT_NE(read_file(cattle()).find("LOCAL"), std::string::npos);
}

TEST_F(MonitorTest, ASaveDuringTheDownloadWinsWhateverTheClocks) {
    files::write_atomic(cattle(), "HORA,CURRAL,FERRO\n06:00,1,ANTIGO\n");
    // The upload record equals the file's time, so nothing is waiting to be sent and the pull does
    // start the download.
    mark_uploaded(cattle(), mtime(cattle()));
    const double day_ahead = mtime(cattle()) + 86400;  // the server's clock runs a day ahead
    const fs::path local = cattle();
    // This server replaces the fixture's and writes the local file while it answers the download,
    // so the save falls between the pull's decision and the arrival of the data. Comparing with
    // the server's time could not reveal it, since that is a day ahead; the pull has to notice
    // that the file itself changed.
    fake = std::make_unique<HttpFake>([&](const FakeRequest& q) {
        if (q.path == "/api/active-data/status") return FakeReply{200, Json{{"Bovino", day_ahead}}.dump()};
        files::write_atomic(local, "HORA,CURRAL,FERRO\n08:00,9,SALVO\n");  // the form saves meanwhile
        return FakeReply{200, kCsv, "text/csv"};
    });
    env.set("SERVER_URL", fake->base());
    config::reload();
    EXPECT_EQ(sync_::puxar_dados_do_servidor().message, "Já está atualizado");
    EXPECT_EQ(read_file(local), "HORA,CURRAL,FERRO\n08:00,9,SALVO\n");
    // The downloaded text that was given up must not stay behind as a temporary file beside the
    // record file.
    EXPECT_TRUE(temporaries_in(local.parent_path()).empty());
}

TEST_F(MonitorTest, ADownloadThatIsNotARecordFileLeavesTheLocalOne) {
    status = {{"Bovino", 1'700'000'000.0}};
    // Three replies have a good status and a wrong body: a page, JSON and nothing at all. The
    // fourth has a good body under 404, so the status has to be checked too.
    for (const FakeReply& bad : {FakeReply{200, "<html>erro</html>\n", "text/html"}, FakeReply{200, "{}\n"},
                                 FakeReply{200, ""}, FakeReply{404, kCsv}}) {
        download = bad;
        const auto r = sync_::puxar_dados_do_servidor();
        EXPECT_EQ(r.message, "Já está atualizado") << bad.body;
        // There was no local file before the pull, so a bad reply that was written anyway would
        // show up here as a new one.
        EXPECT_FALSE(fs::exists(cattle())) << bad.body;
    }
}

TEST_F(MonitorTest, StatusFailures) {
    fake = std::make_unique<HttpFake>([](const FakeRequest&) { return FakeReply{500, "{}"}; });
    env.set("SERVER_URL", fake->base());
    config::reload();
    auto r = sync_::puxar_dados_do_servidor();
    EXPECT_FALSE(r.ok);
    // An error answer gives this fixed text, while a server that cannot be reached gives a prefix
    // followed by the error's own words, so the second message is compared only by its start.
    EXPECT_EQ(r.message, "Erro ao consultar status do servidor");

    env.set("SERVER_URL", "http://127.0.0.1:1");
    config::reload();
    r = sync_::puxar_dados_do_servidor();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Servidor offline ou erro: ")) << r.message;
}

// ---- the monitor loop ----

// Every line logged through the program's loggers while it lives.
class LogCapture {
public:
    LogCapture() {
        logging_config::get_logger();
        // The capture relies on the first sink of this logger being the one that passes lines on
        // to others. Adding a sink there catches what goes through it without changing the
        // loggers.
        dist_ =
            std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logging_config::logger("Tavernil")->sinks().front());
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // The message alone, without time or level, so what is counted is the logged text.
        sink_->set_pattern("%v");
        dist_->add_sink(sink_);
    }
    // The sink writes into out_, so it is taken off before the members are destroyed; a line
    // logged later would otherwise reach a stream that no longer exists.
    ~LogCapture() { dist_->remove_sink(sink_); }
    // The search moves on by one character after each find, so overlapping finds count: "aa" is
    // found twice in "aaa". For a whole sentence this equals the number of lines that contain it.
    size_t count(const std::string& part) {
        sink_->flush();
        const std::string all = out_.str();
        size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A monitor whose checks answer in turn what the test scripts, on a clock the test moves.
struct ScriptedMonitor {
    // Both the script and the stop signal: each check removes one answer, and an empty list tells
    // run() to end.
    std::vector<bool> checks;
    int pulls = 0;
    int full_pushes = 0;
    double now = 1'000'000.0;
    // Requested pauses are noted and not waited for. They do not move now either; a test moves the
    // clock by itself.
    std::vector<double> sleeps;
    // The callbacks hold this, so the object must stay where it was built. The monitor is declared
    // last, so the fields its callbacks use are ready before it exists and outlive it.
    sync_::ConnectionMonitor monitor{sync_::MonitorRuntime{.clock = [this] { return now; },
                                                           .sleep = [this](double s) { sleeps.push_back(s); },
                                                           .stop = [this] { return checks.empty(); },
                                                           .backup = [] { return false; },
                                                           .online_check =
                                                               [this] {
                                                                   // Reads the first answer without looking whether
                                                                   // there is one, so a pass must not start with an
                                                                   // empty list.
                                                                   const bool ok = checks.front();
                                                                   checks.erase(checks.begin());
                                                                   return ok;
                                                               },
                                                           .pull =
                                                               [this] {
                                                                   // The pull reports success whatever the check said,
                                                                   // so the states the tests see come from the checks
                                                                   // alone.
                                                                   ++pulls;
                                                                   return OpResult::success("Já está atualizado");
                                                               },
                                                           .full_push =
                                                               [this] {
                                                                   ++full_pushes;
                                                                   return true;
                                                               }}};
    // Replaces the script by one answer, which allows a single check per pass. The retry inside
    // the real online check plays no part here.
    void pass(bool ok) {
        checks = {ok};
        monitor.pass();
    }
};

using Online = sync_::ConnectionMonitor::Online;
const char* const kLost = "Conexão com o servidor perdida. O sistema sincronizará automaticamente ao voltar.";

TEST_F(MonitorTest, OnlineStateFollowsThreeFailuresAndTwoSuccesses) {
    sync_::_set_last_sync_ok(true);
    LogCapture log;
    ScriptedMonitor m;
    struct Step {
        const char* name;
        bool check;
        Online online;
        int pulls;
        int full_pushes;
        // Seconds the clock moves before the step; the default lets most rows leave it out.
        double advance = 0;
    };
    // Going offline takes three failures in a row and returning takes two successes, but the first
    // success already pulls and pushes while the state is still No. The first push is at
    // 1'000'000. The second return comes at 1'000'030, 30 s later and inside the 120 s, so it
    // pushes nothing; the third comes at 1'000'230, 230 s after the push, and pushes again.
    const Step steps[] = {
        {"first pass online", true, Online::Yes, 1, 0},
        {"one failure: still online, pass acts", false, Online::Yes, 2, 0},
        {"two failures: still online", false, Online::Yes, 3, 0},
        {"three failures: offline, no pull", false, Online::No, 3, 0},
        {"back: the pass acts and pushes everything once", true, Online::No, 4, 1},
        {"second success: online again, no second push", true, Online::Yes, 5, 1},
        {"a new outage", false, Online::Yes, 6, 1, 30},
        {"", false, Online::Yes, 7, 1},
        {"", false, Online::No, 7, 1},
        {"back within 120 s of the last push: none", true, Online::No, 8, 1},
        {"", true, Online::Yes, 9, 1},
        {"a third outage", false, Online::Yes, 10, 1, 200},
        {"", false, Online::Yes, 11, 1},
        {"", false, Online::No, 11, 1},
        {"back after 120 s: one push", true, Online::No, 12, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        m.now += s.advance;
        m.pass(s.check);
        EXPECT_EQ(m.monitor.online(), s.online);
        EXPECT_EQ(m.pulls, s.pulls);
        EXPECT_EQ(m.full_pushes, s.full_pushes);
        // The sync flag does not simply follow the state. It stays true through the first two
        // failures, turns false with the third, and is true again at the first success, one pass
        // before the state says Yes.
        EXPECT_EQ(sync_::_last_sync_ok(), s.online == Online::Yes || s.check);
    }
    // Three outages of three failed checks each give three lines and not nine: the loss is logged
    // when the state changes, not at each failure.
    EXPECT_EQ(log.count(kLost), 3u);
}

TEST_F(MonitorTest, AStartWhileTheServerIsDownPushesOnceItAnswers) {
    sync_::_set_last_sync_ok(true);
    LogCapture log;
    ScriptedMonitor m;
    m.pass(false);
    // Three failures are needed only after the monitor has been online. At the start a single one
    // settles the state as offline, and that pass does not pull.
    EXPECT_EQ(m.monitor.online(), Online::No);
    EXPECT_FALSE(sync_::_last_sync_ok());
    EXPECT_EQ(m.pulls, 0);
    m.pass(true);
    // No push came before, so the 120 s limit does not hold this one back.
    EXPECT_EQ(m.full_pushes, 1);
    EXPECT_TRUE(sync_::_last_sync_ok());
    EXPECT_EQ(log.count(kLost), 0u);  // never was online

    // The loop: 10 s to the start-up, then a pass every 5 s.
    ScriptedMonitor looped;
    // Three answers allow three passes, after which the empty list ends the loop. The last 5 in
    // the expected pauses is the one after the third pass, taken before the stop is noticed.
    looped.checks = {true, true, true};
    looped.monitor.run();
    EXPECT_EQ(looped.sleeps, (std::vector<double>{10, 5, 5, 5}));
    EXPECT_EQ(looped.pulls, 3);
}

// The real pull and the uploads' own last-upload records: what is pulled is not
// pushed back, what is saved afterwards is pushed and not pulled over.
TEST_F(MonitorTest, PassWithTheUploadsRecords) {
    // The fixture had installed the test's own map; null pointers bring back the uploads' record,
    // whose entries are then cleared because they are shared by the whole program.
    sync_::_set_upload_record(nullptr, nullptr);
    sync_::_clear_last_server_push_mtime();
    sync_::_set_last_sync_ok(true);
    // Just the backup and the check are replaced. The callbacks left out keep their defaults, so
    // this pass does a real pull from the fake server.
    sync_::ConnectionMonitor monitor{{.backup = [] { return false; }, .online_check = [] { return true; }}};
    status = {{"Bovino", 1'700'000'000.0}};
    monitor.pass();
    EXPECT_EQ(read_file(cattle()), kCsv);
    // The record is kept under the absolute path and holds the server's time, the same one the
    // file was stamped with. The two being equal is what keeps the pulled file from being sent
    // back.
    EXPECT_DOUBLE_EQ(sync_::_last_server_push_mtime().at(fs::absolute(cattle()).string()), 1'700'000'000.0);
    EXPECT_FALSE(push_requested());

    files::write_atomic(cattle(), "HORA,CURRAL,FERRO\n09:00,4,SALVO\n");  // a save of the form
    // The server offers a newer copy again, but the save above is later than the recorded upload.
    // The count of downloads therefore stays at 1 and a push is requested.
    status = {{"Bovino", 1'800'000'000.0}};
    monitor.pass();
    EXPECT_EQ(downloads(), 1u);
    EXPECT_TRUE(push_requested());
    EXPECT_NE(read_file(cattle()).find("SALVO"), std::string::npos);

    // Recording the file's present time as uploaded leaves nothing to send, so the server's copy
    // that was held back is now pulled and the count goes to 2.
    sync_::_set_last_server_push_mtime(cattle(), mtime(cattle()));  // the push went up
    // Forgets the push requested by the pass before, so the last check speaks for this pass alone.
    cloud_link_calls::clear();
    monitor.pass();
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(read_file(cattle()), kCsv);
    EXPECT_FALSE(push_requested());
    // The record would otherwise carry this test's path and time into the next one.
    sync_::_clear_last_server_push_mtime();
}

TEST_F(MonitorTest, TheMonitorStartsOnlyWhereTheProgramAllowsIt) {
    // A test program never allowed it: the start is only recorded.
    sync_::iniciar_monitoramento_conexao();
    const auto calls = cloud_link_calls::recorded();
    // The call must leave exactly one entry in the record, and the server must have seen no check
    // from it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "iniciar_monitoramento_conexao"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fake->requests_to("/teste_imediato").empty());
}

// ---- the daily backup ----

class DailyBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SERVER_URL", std::nullopt);
        // Reloaded after the variable is removed, so these tests run without a configured server;
        // the database module's values are then read again as well.
        config::reload();
        database::reload_values();
    }
    void TearDown() override { config::reload(); }

    // Waits at most 500 times 10 ms, about 5 s, so a pass that hangs fails the test instead of
    // blocking it. ASSERT needs a function that returns nothing, and it ends this helper, not the
    // test that called it.
    static void wait_for_pass() {
        for (int i = 0; i < 500 && sync_::_daily_backup_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(sync_::_daily_backup_running());
    }
    static std::string today() { return time_utils::format_local("%Y-%m-%d"); }
    // Gives empty text when the key is missing or is not a string, which the tests read as no
    // successful backup yet.
    static std::string last_backup_date() {
        const auto meta = database::_load_meta_json();
        const auto it = meta.find(std::string(database::_DAILY_BACKUP_META_KEY));
        return it != meta.end() && it->is_string() ? it->get<std::string>() : "";
    }
    // Names in the backup folder that start with `prefix`.
    static std::vector<std::string> copies(const std::string& prefix) {
        std::vector<std::string> out;
        std::error_code ec;
        // The error code makes a folder that cannot be opened give an empty list instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(sync_::_daily_backup_dir(), ec))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
        return out;
    }

    TestEnv env;
};

TEST_F(DailyBackupTest, OnePassADayCopiesEverythingAndKeepsWhatIsThere) {
    const fs::path app = utils::get_app_path();
    write_file(config::globals().ARQUIVO_CSV, kCsv);
    write_file(*config::get_csv_path("Bovino"), kCsv);
    write_file(*config::get_csv_path("Suíno"), "HORA,CURRAL,FERRO\n06:00,1,P\n");
    // The token is there to be left out: the copy has to keep the address and lose api_token.
    write_file(app / "remote_config.json", R"({"provider":"Servidor","value":"10.0.0.2:8000","api_token":"segredo"})");
    write_file(app / "ferros_cidade.json", R"({"Jataí":["10"]})");
    {
        sqlite3* db = nullptr;
        sqlite3_open((config::globals().BANCO_HISTORICO_DIR / "banco_rastreabilidade.db").c_str(), &db);
        // A real table with one known row, so the copy can be opened and queried instead of merely
        // being found.
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (42);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The date of the backup goes into this same metadata, so the stored 250 shows later that
    // writing the date did not replace the rest.
    ASSERT_TRUE(database::_save_meta_json(Json{{"BOVINO", 250}}).ok);
    // What the folder already holds stays, however old.
    const fs::path dir = sync_::_daily_backup_dir();
    // Its name has the same prefix as the new Bovino copy and its time is 31 days back. It would
    // be the first to go if old copies were cleared, and it is why two are expected below.
    write_file(dir / "Bovino_backup_20250101_000000.csv", kCsv);
    fs::last_write_time(dir / "Bovino_backup_20250101_000000.csv",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
    write_file(dir / "notas.txt", "do usuário");

    ASSERT_TRUE(sync_::maybe_run_daily_backup_async());
    // The answer is false whether the first pass is still running or has already finished, since a
    // success today also stops a new one. The check therefore does not depend on timing.
    EXPECT_FALSE(sync_::maybe_run_daily_backup_async());  // one runs
    wait_for_pass();
    EXPECT_FALSE(sync_::maybe_run_daily_backup_async());  // one succeeded today
    EXPECT_EQ(last_backup_date(), today());
    EXPECT_EQ(database::_load_meta_json().value("BOVINO", 0), 250);

    for (const char* prefix :
         {"dados_backup_", "Suíno_backup_", "banco_rastreabilidade_", "remote_config_", "ferros_cidade_"})
        EXPECT_EQ(copies(prefix).size(), 1u) << prefix;
    EXPECT_EQ(copies("Bovino_backup_").size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "notas.txt"));

    const fs::path pig = dir / copies("Suíno_backup_").front();
    EXPECT_EQ(read_file(pig), "HORA,CURRAL,FERRO\n06:00,1,P\n");
    // The copy keeps the source file's time, not the time of the backup.
    EXPECT_DOUBLE_EQ(mtime(pig), mtime(*config::get_csv_path("Suíno")));
    const auto remote = json_utils::read_file(dir / copies("remote_config_").front());
    ASSERT_TRUE(remote && remote->is_object());
    EXPECT_FALSE(remote->contains("api_token"));
    EXPECT_EQ(remote->value("value", ""), "10.0.0.2:8000");

    sqlite3* db = nullptr;
    // The copy is opened by itself under its new name and must still yield the 42, so the row was
    // complete in that single file.
    ASSERT_EQ(sqlite3_open((dir / copies("banco_rastreabilidade_").front()).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 42);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

TEST_F(DailyBackupTest, AFailedPassIsRetriedOnTheNext) {
    write_file(*config::get_csv_path("Bovino"), kCsv);
    const fs::path dir = sync_::_daily_backup_dir();
    // A plain file takes the folder's name, so creating the folder fails and the pass cannot store
    // anything.
    write_file(dir, "não é uma pasta");  // the folder cannot be made
    ASSERT_TRUE(sync_::maybe_run_daily_backup_async());
    wait_for_pass();
    // A failed pass leaves no date. That matters because a date of today would make the next call
    // refuse to start.
    EXPECT_EQ(last_backup_date(), "");

    fs::remove(dir);
    // The same day, with the obstacle gone: the new pass is allowed, writes its one copy and now
    // records the date.
    ASSERT_TRUE(sync_::maybe_run_daily_backup_async());
    wait_for_pass();
    EXPECT_EQ(last_backup_date(), today());
    EXPECT_EQ(copies("Bovino_backup_").size(), 1u);
}

}  // namespace
