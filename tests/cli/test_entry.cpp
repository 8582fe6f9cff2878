/*
 * Checks the decisions the program takes at its start: which mode the arguments select, how the
 * server's host and port are resolved, whether pairing is needed and which addresses may receive
 * the token. Pure decisions run through tables of cases, while those that depend on files or
 * variables run inside a TestEnv. The sync worker is judged by the cloud link calls it leaves in a
 * shared record, which has to be cleared first. The prelude changes the whole process, so the test
 * of its revoked-token watch runs it in a forked child and passes the verdict back as an exit
 * code.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "app/app_entry.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

using namespace app_entry;

// A flag counts at any position but must match a whole argument. With two flags a fixed precedence
// decides, not the order typed: "--selftest-gui" before "--selftest" still gives SelfTest.
// Arguments without a match, such as the cut "--server-onl", open the desktop.
TEST(Entry, RunModeTable) {
    struct Case {
        std::vector<std::string> args;
        RunMode mode;
    } cases[] = {
        {{}, RunMode::Desktop},
        {{"--selftest"}, RunMode::SelfTest},
        {{"--selftest-gui"}, RunMode::SelfTestGui},  // whole words: not "--selftest"
        {{"--server-only"}, RunMode::ServerOnly},
        {{"--sync-worker", "--server-only"}, RunMode::ServerOnly},  // table order wins
        {{"--sync-worker"}, RunMode::SyncWorker},
        {{"--task-worker"}, RunMode::TaskWorker},
        {{"--qzv-update-watcher", "a", "b", "c", "1"}, RunMode::UpdateWatcher},
        {{"--pair"}, RunMode::Pair},
        {{"--pair", "--server-only"}, RunMode::ServerOnly},
        {{"--channel", "docs", "--server-only"}, RunMode::ServerOnly},
        {{"--selftest-gui", "--selftest"}, RunMode::SelfTest},
        {{"--server-onl"}, RunMode::Desktop},
        {{"selftest"}, RunMode::Desktop},
    };
    for (const auto& c : cases) EXPECT_EQ(select_run_mode(c.args), c.mode) << testing::PrintToString(c.args);
}

// A usable "--port" beats the variable, which beats 8000: 8123 against 7000 gives 8123, while
// "abc" falls through to 7000. Of a repeated flag the last value counts. A blank host or a flag
// without its value leaves the default.
TEST(Entry, ServerArgumentScanning) {
    struct Case {
        std::vector<std::string> args;
        // An unset variable and an empty one are separate cases, yet both have to lead to port
        // 8000.
        std::optional<std::string> port_env;
        std::string host;
        int port;
        bool fallback;
    } cases[] = {
        {{"--server-only"}, std::nullopt, "0.0.0.0", 8000, false},
        {{"--server-only"}, "", "0.0.0.0", 8000, false},
        {{"--server-only"}, " 9001 ", "0.0.0.0", 9001, false},
        {{"--server-only", "--port", "abc"}, std::nullopt, "0.0.0.0", 8000, false},
        {{"--server-only", "--port", "abc"}, "7000", "0.0.0.0", 7000, false},
        {{"--server-only", "--port", "8123", "--allow-port-fallback"}, "7000", "0.0.0.0", 8123, true},
        {{"--server-only", "--host", "  "}, std::nullopt, "0.0.0.0", 8000, false},
        {{"--server-only", "--host", " 127.0.0.1 "}, std::nullopt, "127.0.0.1", 8000, false},
        {{"--server-only", "--host"}, std::nullopt, "0.0.0.0", 8000, false},
        {{"--server-only", "--port"}, std::nullopt, "0.0.0.0", 8000, false},
        {{"--port", "1", "--port", "2"}, std::nullopt, "0.0.0.0", 2, false},
    };
    for (const auto& c : cases) {
        auto a = parse_server_args(c.args, c.port_env);
        EXPECT_EQ(a.host, c.host) << testing::PrintToString(c.args);
        EXPECT_EQ(a.port, c.port) << testing::PrintToString(c.args);
        EXPECT_EQ(a.allow_port_fallback, c.fallback) << testing::PrintToString(c.args);
    }
    // The variable is treated more strictly than the flag: text that is not a number is an error
    // here, where "--port abc" is passed over.
    EXPECT_THROW(parse_server_args({"--server-only"}, "abc"), std::invalid_argument);
    // The variable is checked even when a valid "--port" makes its value unnecessary.
    EXPECT_THROW(parse_server_args({"--server-only", "--port", "9000"}, "8.5"), std::invalid_argument);
}

// Surrounding spaces and letter case do not matter. Other values, an empty one and an unset
// variable all mean the full push.
TEST(Entry, SyncMode) {
    EXPECT_TRUE(sync_mode_is_dados(" Dados "));
    EXPECT_TRUE(sync_mode_is_dados("DADOS"));
    EXPECT_FALSE(sync_mode_is_dados(std::nullopt));
    EXPECT_FALSE(sync_mode_is_dados("ambas"));
    EXPECT_FALSE(sync_mode_is_dados(""));
}

TEST(Entry, SyncWorkerRunsTheChosenJobAndAnswersZero) {
    test_support::TestEnv env;
    cloud_link_calls::clear();
    // The first run takes the data job, the second, with the variable unset, the full push. Both
    // write to the same record, so their order can be read from it.
    env.set("QZV_SYNC_MODE", " Dados ");
    EXPECT_EQ(run_sync_worker(), 0);
    env.set("QZV_SYNC_MODE", std::nullopt);
    EXPECT_EQ(run_sync_worker(), 0);
    auto calls = cloud_link_calls::recorded();
    // Each job reads the pairing as it starts; the full push then runs its own uploads.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "enviar_dados_curral_para_servidor_zip");
    // The full push makes uploads of its own, so the count stops where it begins. Up to there
    // exactly one data upload may stand, the one from the first run.
    const auto full = std::find(calls.begin(), calls.end(), "enviar_ambas_especies");
    ASSERT_NE(full, calls.end());
    EXPECT_EQ(std::count(calls.begin(), full, "enviar_dados_curral_para_servidor_zip"), 1);
}

TEST(Entry, NeedsPairing) {
    test_support::TestEnv env;
    auto file = env.local_app_data() / "Tavernil" / "company_config.json";
    struct Case {
        // Null stands for no file at all, as opposed to a file with unusable content.
        const char* content;
        bool needs;
    } cases[] = {
        {nullptr, true},
        {R"({"company_id": "12345678000190", "api_token": "abc"})", false},
        {R"({"company_id": "12345678000190", "api_token": "  "})", true},
        {R"({"company_id": " ", "api_token": "abc"})", true},
        {R"({"api_token": "abc"})", true},
        {"not json", true},
    };
    for (const auto& c : cases) {
        // Removed before each case, so that the case without a file does not meet the previous
        // one's. Removing a file that is not there is no error.
        std::filesystem::remove(file);
        if (c.content) test_support::write_file(file, c.content);
        EXPECT_EQ(_needs_pairing(), c.needs) << (c.content ? c.content : "(no file)");
    }
    // This content alone would need no pairing, as the table's second case shows, so the true
    // answer below can come only from the mark.
    test_support::write_file(file, R"({"company_id": "X", "api_token": "abc"})");
    pairing::mark_pairing_required();
    EXPECT_TRUE(_needs_pairing());
    // The mark would otherwise outlast this test and make later ones ask for pairing.
    pairing::clear_pairing_required();
}

TEST(Entry, PreludeEmptiesServerModeUnlessServerOnlyOrTaskWorker) {
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    run_prelude({"--sync-worker"});
    EXPECT_EQ(platform::get_env("SERVER_MODE"), "");
    // Set again because the run before emptied it. The task worker's run below needs no new value,
    // since the check before it shows that "1" survived.
    env.set("SERVER_MODE", "1");
    run_prelude({"--server-only"});
    EXPECT_EQ(platform::get_env("SERVER_MODE"), "1");
    run_prelude({"--task-worker"});  // the hosted server's worker shares its data root
    EXPECT_EQ(platform::get_env("SERVER_MODE"), "1");
    EXPECT_TRUE(std::filesystem::is_directory(env.local_app_data() / "Tavernil" / "logs"));
    // The prelude also moves the process into the program's folder, so relative paths resolve
    // there from then on.
    EXPECT_EQ(std::filesystem::current_path(), env.app_dir());
}

// In a child process of its own: the start block of a desktop process hooks the
// revoked-token watch onto the HTTP client, so a revocation answered to any
// call that carried the token asks for re-pairing.
TEST(Entry, TheDesktopStartBlockWatchesEveryCallForARevokedToken) {
    test_support::TestEnv env;
    test_support::LoopbackHttpServer hosted([](const test_support::RawRequest&) {
        return test_support::RawReply{401,
                                      R"({"detail": "Token do desktop revogado. Vincule novamente este computador."})"};
    });
    // The fake server is created before the fork. Only the calling thread goes on in the child, so
    // the requests are answered by the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Stays false when a step throws, so an exception also ends in exit code 1. The child
        // leaves by _exit, which skips the destructors and exit handlers that belong to the
        // parent's test run.
        bool ok = false;
        try {
            run_prelude({});
            test_support::write_file(env.local_app_data() / "Tavernil" / "company_config.json",
                                     R"({"company_id": "X", "api_token": "abc"})");
            (void)http_client::get(hosted.base() + "/api/desktop/base", {{"X-API-Token", "abc"}}, 5);
            // Both effects are required: the mark that asks for pairing, and the token gone from
            // the stored configuration.
            ok = pairing::is_pairing_required() && !pairing::load_config().contains("api_token");
        } catch (...) {}
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because a child ended by a signal has no valid exit code to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Entry, PairingSendsTheTokenOnlyOverHttpsOrToThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://app.tavernil.com.br", true},
        {"HTTPS://x.example/", true},
        {"http://127.0.0.1:8765", true},
        {"http://localhost:8765/", true},
        {"http://[::1]:8765", true},
        {"http://srv.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://127.0.0.1@evil.example", false},
        {"https://", false},
        {"ftp://127.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app_entry::pairing_address_allowed(c.url), c.allowed) << c.url;
}
