// The real executable, started as a child process, in each run mode.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

using namespace test_support;

namespace {

// Environment that points the home, data, configuration and program folders into the test's
// temporary tree, so the child does not touch the user's own. Returned by value, so each test can
// add variables to its copy.
std::map<std::string, std::string> isolated(const TestEnv& env) {
    return {{"HOME", env.home().string()},
            {"LOCALAPPDATA", env.local_app_data().string()},
            {"XDG_DATA_HOME", (env.root() / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (env.root() / "xdg-config").string()},
            {"TAVERNIL_APP_DIR", env.app_dir().string()}};
}

}  // namespace

TEST(Cli, SelftestPrintsNothing) {
    TestEnv env;
    auto r = run_process(TAVERNIL_EXE, {"--selftest"}, isolated(env));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Cli, SelftestGuiPrintsItsStages) {
    TestEnv env;
    auto e = isolated(env);
    // Lets Qt start without a display, as on a build machine.
    e["QT_QPA_PLATFORM"] = "offscreen";
    auto r = run_process(TAVERNIL_EXE, {"--selftest-gui"}, e);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("selftest-gui: importando "), std::string::npos);
    EXPECT_NE(r.out.find("selftest-gui: importando cadeia de UI..."), std::string::npos);
    // The line break is part of the expected text: the stage must end its line here, unlike the
    // first check, which looks only for a beginning.
    EXPECT_NE(r.out.find("selftest-gui: criando Tk root...\n"), std::string::npos);
    EXPECT_NE(r.out.find("SELFTEST-GUI OK"), std::string::npos);
}

TEST(Cli, BadPortEndsWithOne) {
    TestEnv env;
    auto e = isolated(env);
    e["PORT"] = "abc";
    auto r = run_process(TAVERNIL_EXE, {"--server-only"}, e);
    EXPECT_EQ(r.exit_code, 1);
    // The message has to repeat the rejected value, so that the user can see which setting is
    // wrong.
    EXPECT_NE(r.err.find("abc"), std::string::npos);
}

TEST(Cli, SyncWorkerAnswersZeroAndLogsToAppLog) {
    TestEnv env;
    auto r = run_process(TAVERNIL_EXE, {"--sync-worker"}, isolated(env));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(env.local_app_data() / "Tavernil" / "logs"));
    EXPECT_TRUE(std::filesystem::exists(env.local_app_data() / "Tavernil" / "logs" / "app.log"));
}

TEST(Cli, ServerOnlyServesHealthAndStopsOnSigterm) {
    TestEnv env;
    int port = free_port();
    // Both mode flags are given at once; the health answer below shows that the server is the one
    // that runs.
    auto c = start_process(TAVERNIL_EXE, {"--sync-worker", "--server-only", "--host", "127.0.0.1", "--port",
                                          std::to_string(port)},
                           isolated(env), env.root().string());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    // Waits until the server answers, since the child needs time to start; without an answer the
    // checks below would have nothing to read.
    ASSERT_TRUE(wait_for_http(url, 15000));
    auto h = http_get(url);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(nlohmann::json::parse(h.body)["status"], "ok");
    ::kill(c.pid, SIGTERM);
    auto r = wait_process(c, 15);
    // An unhandled SIGTERM would kill the process by signal. Exit code 0 therefore shows an
    // orderly stop.
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Cli, AppLogLinesHaveTheLineFormat) {
    TestEnv env;
    auto e = isolated(env);
    e["PORT"] = "1";  // privileged or taken: the start fails and is logged
    auto r = run_process(TAVERNIL_EXE, {"--server-only", "--host", "256.1.1.1"}, e);
    EXPECT_EQ(r.exit_code, 1);
    auto app_log = read_file(env.local_app_data() / "Tavernil" / "logs" / "app.log");
    // The level is padded to seven characters, so INFO is followed by three spaces of padding and
    // the separator's own.
    std::regex app_form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| INFO    \| app \| Servidor web em 256\.1\.1\.1:1$)");
    // regex_match must cover the whole line, so extra text before or after the form fails; one
    // matching line in the log is enough.
    auto has_line = [](const std::string& text, const std::regex& form) {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (std::regex_match(l, form)) return true;
        return false;
    };
    EXPECT_TRUE(has_line(app_log, app_form)) << app_log;
    // The failure is looked for in a second file, tavernil.log, while the start message is in
    // app.log.
    auto log = read_file(env.local_app_data() / "Tavernil" / "logs" / "tavernil.log");
    std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| ERROR   \| Tavernil\.server \| Falha ao iniciar o servidor HTTP: .*)");
    EXPECT_TRUE(has_line(log, form)) << log;
}

// The ".env" of the folder the server is started from selects the hosted server
// when the environment lacks SERVER_MODE: it is read before the process moves
// to the program folder.
TEST(Cli, ServerOnlyReadsTheDotEnvOfItsStartingFolder) {
    if (std::filesystem::exists("/data")) GTEST_SKIP() << "/data exists here; the hosted data root would be it";
    TestEnv env;
    const std::filesystem::path start = env.root() / "implantacao";
    std::filesystem::create_directories(start);
    write_file(start / ".env", "SERVER_MODE=1\n");
    // Removed from this process too, because a value already in the environment would keep the
    // .env from being what decides.
    env.set("SERVER_MODE", std::nullopt);
    auto e = isolated(env);
    e["PORT"] = "1";  // the start fails at once; the configuration has loaded by then
    const std::filesystem::path before = std::filesystem::current_path();
    // The child inherits the current folder at its start. It is changed just for that call and put
    // back at once, since it is shared by the whole test process.
    std::filesystem::current_path(start);
    auto c = start_process(TAVERNIL_EXE, {"--server-only", "--host", "256.1.1.1"}, e, env.root().string());
    std::filesystem::current_path(before);
    auto r = wait_process(c, 30);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The data folder shows which mode was chosen: data_server under the program folder exists and
    // the desktop's data folder was not made, although the start itself failed.
    EXPECT_TRUE(std::filesystem::is_directory(env.app_dir() / "data_server"));
    EXPECT_FALSE(std::filesystem::exists(env.desktop_data()));
}
