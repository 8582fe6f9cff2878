// The desktop's connection monitor against the real hosted server process
// (company ACME): a pass pulls the record files newer there, with the
// server's times and without pushing them back; a later local save is pushed
// and never pulled over. And the desktop program itself: its monitor starts,
// makes the day's backup and ends with the program.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/time_utils.hpp"
#include "support/http_client.hpp"
#include "support/http_fake.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/monitor.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync_ = db_server_sync;
using test_support::read_file;
using test_support::write_file;

// Seconds since the epoch with the nanoseconds as a fraction: 100 s and 500000000 ns give 100.5. A
// double still resolves present-day times to well under a microsecond, far finer than the 0.001 s
// tolerance used below.
double mtime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Compares the whole recorded text, argument included, so a push scheduled with another delay
// would not count. The record keeps growing until it is cleared, so a true answer covers
// everything since the last clear.
bool push_requested() {
    const auto calls = cloud_link_calls::recorded();
    return std::find(calls.begin(), calls.end(), "agendar_envio_servidor(0.5)") != calls.end();
}

TEST(DesktopRecordPull, AMonitorPassBringsTheHostedFilesAndPushesOnlyLocalWork) {
    test_support::TestEnv env;
    const fs::path root = env.root() / "servidor";
    // The same token goes into the server's company list and the desktop's pairing; the two must
    // match for the calls to be accepted.
    const std::string token(64, 'b');
    write_file(root / "companies.json",
               Json::array({{{"company_id", "ACME"}, {"name", "ACME"}, {"api_token", token}}}).dump());
    // The two species get different contents, so a file saved under the wrong species would show.
    const std::string cattle_there = "DATA,FERRO,TOTAL\n15/12/2026,12,30\n";
    const std::string pigs_there = "DATA,FERRO,TOTAL\n15/12/2026,007,5\n";
    write_file(root / "ACME" / "CONTROLE_RASTREABILIDADE_BOVINO.csv", cattle_there);
    write_file(root / "ACME" / "CONTROLE_RASTREABILIDADE_SUINO.csv", pigs_there);
    const int port = test_support::free_port();
    const fs::path logs = env.root() / "processo";
    fs::create_directories(logs);
    auto child = test_support::start_process(
        TAVERNIL_EXE, {"--server-only", "--host", "127.0.0.1", "--port", std::to_string(port)},
        {{"SERVER_MODE", "1"}, {"TAVERNIL_SERVER_DATA_DIR", root.string()}}, logs.string());
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Without this wait the first pull could meet a port on which nothing listens yet.
    ASSERT_TRUE(test_support::wait_for_http(base + "/health"));

    // From here the test process plays the desktop: it leaves server mode and points at the child.
    // The reload must follow both changes, since it is what makes the configuration take them up.
    env.set("SERVER_MODE", std::nullopt);
    env.set("SERVER_URL", base);
    config::reload();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "ACME"}, {"api_token", token}}));
    // The sync module's state belongs to the whole process, so what earlier tests left there is
    // reset before the first pull.
    sync_::_set_upload_record(nullptr, nullptr);
    sync_::_clear_last_server_push_mtime();
    sync_::_set_last_sync_ok(true);
    cloud_link_calls::clear();
    const fs::path cattle = *config::get_csv_path("Bovino");
    const fs::path pigs = *config::get_csv_path("Suíno");

    // The backup is replaced by a function that does nothing and returns false, which keeps this
    // test to the connection and the records.
    sync_::ConnectionMonitor monitor{{.backup = [] { return false; }}};
    EXPECT_EQ(sync_::puxar_dados_do_servidor().message, "Atualizado: Bovino, Suíno");
    EXPECT_EQ(read_file(cattle), cattle_there);
    EXPECT_EQ(read_file(pigs), pigs_there);
    // The local copy takes over the server's modification time, not the time of the download. That
    // is what lets the next pull find nothing newer.
    EXPECT_NEAR(mtime(pigs), mtime(root / "ACME" / "CONTROLE_RASTREABILIDADE_SUINO.csv"), 0.001);

    monitor.pass();
    EXPECT_EQ(monitor.online(), sync_::ConnectionMonitor::Online::Yes);
    EXPECT_FALSE(push_requested()) << "pulled files are not pushed back";
    // A second pull with unchanged files has to report that there is nothing to do, not list the
    // species again.
    EXPECT_EQ(sync_::puxar_dados_do_servidor().message, "Já está atualizado");

    // A save on the desktop, then a newer copy on the server: the local work stays and goes up.
    files::write_atomic(cattle, "DATA,FERRO,TOTAL\n15/12/2026,12,31\n");
    write_file(root / "ACME" / "CONTROLE_RASTREABILIDADE_BOVINO.csv", "DATA,FERRO,TOTAL\n15/12/2026,99,1\n");
    // One hour ahead makes the server's copy clearly newer than the save just made. By time alone
    // it would be pulled, so this checks that unsent local work comes first.
    fs::last_write_time(root / "ACME" / "CONTROLE_RASTREABILIDADE_BOVINO.csv",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    monitor.pass();
    // The total tells the copies apart: 31 is the local save, 30 the first pull, and 99,1 the
    // server's later file.
    EXPECT_EQ(read_file(cattle), "DATA,FERRO,TOTAL\n15/12/2026,12,31\n");
    // The same check was false after the first pass and the record was not cleared since, so this
    // request comes from the local save.
    EXPECT_TRUE(push_requested());

    ::kill(child.pid, SIGTERM);
    (void)test_support::wait_process(child, 20);
    // Leaves no push time behind for the tests that follow in this process.
    sync_::_clear_last_server_push_mtime();
    config::reload();
}

TEST(DesktopRecordPull, TheProgramsMonitorChecksPullsBacksUpAndEndsWithIt) {
    test_support::TestEnv env;
    // One path answers plain text and the others an empty JSON object, so the program finds a
    // reachable server that offers no data.
    test_support::HttpFake hosted([](const test_support::FakeRequest& q) {
        if (q.path == "/teste_imediato") return test_support::FakeReply{200, "ok", "text/plain"};
        return test_support::FakeReply{200, "{}"};
    });
    write_file(env.local_app_data() / "Tavernil" / "company_config.json",
               R"({"company_id": "ACME", "company_name": "ACME", "api_token": "acme-token"})");
    write_file(env.app_dir() / "CONTROLE_RASTREABILIDADE_BOVINO.csv", "DATA,FERRO,TOTAL\n15/12/2026,12,30\n");
    auto child = test_support::start_process(
        TAVERNIL_EXE, {}, {{"QT_QPA_PLATFORM", "offscreen"}, {"SERVER_URL", hosted.base()}}, env.root().string());
    // The first pass comes 10 s after the start.
    const fs::path meta = env.app_dir() / "meta_diaria.json";
    // Local time, in the same form as the date the program stores, for example 2026-12-15.
    const std::string today = time_utils::format_local("%Y-%m-%d");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // Polled while the program may not have written the file yet. The order of the checks matters:
    // value() throws on JSON that is not an object, so the type is tested first, and a missing key
    // gives an empty text that differs from today.
    auto backed_up = [&] {
        const auto j = json_utils::read_file(meta);
        return j && j->is_object() && j->value("_last_daily_backup_date", "") == today;
    };
    // Waits for both events, since either may come first. The 40 s leave 30 s of margin after the
    // first pass.
    while ((hosted.requests_to("/api/active-data/status").empty() || !backed_up()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(hosted.requests_to("/teste_imediato").empty());
    ASSERT_FALSE(hosted.requests_to("/api/active-data/status").empty()) << read_file(child.err_path);
    EXPECT_TRUE(backed_up());
    bool copied = false;
    std::error_code ec;
    // A missing backup folder gives an empty walk through the error_code, so the test then fails
    // at the expectation and not by an exception.
    for (const auto& e : fs::directory_iterator(env.desktop_data() / "backup", ec))
        copied = copied || e.path().filename().string().starts_with("Bovino_backup_");
    EXPECT_TRUE(copied);

    ::kill(child.pid, SIGTERM);
    const auto result = test_support::wait_process(child, 30);
    // The program has to end in order although its monitor has been running.
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
