// The desktop program as a process: its GUI self-test and a whole start and close.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/test_env.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// The ".log" files of a run's log folder, read whole.
std::string logs_of(const fs::path& logs) {
    // Stays empty when the folder does not exist yet, so callers can poll from the moment the
    // program is started. The files are joined in directory order, which is unspecified: search
    // the result for a text, but do not rely on which line comes first.
    std::string all;
    std::error_code ec;
    // The error_code overloads turn a failed lookup into false or an empty walk instead of an
    // exception, which matters while another process is still creating the folder.
    if (fs::is_directory(logs, ec))
        for (const auto& e : fs::directory_iterator(logs, ec))
            if (e.path().extension() == ".log") all += read_file(e.path());
    return all;
}

}  // namespace

TEST(MainWindowProgram, GuiSelfTestReportsADisplayItCannotOpenWithOne) {
    // Qt itself gives up on a platform it cannot open; the test still answers
    // with its own failure line and code 1.
    TestEnv env;
    auto r = run_process(TAVERNIL_EXE, {"--selftest-gui"},
                         {{"HOME", env.home().string()},
                          {"LOCALAPPDATA", env.local_app_data().string()},
                          {"TAVERNIL_APP_DIR", env.app_dir().string()},
                          {"QT_QPA_PLATFORM", "plataforma-inexistente"}});
    // Qt's own reaction to a missing platform is to abort, which is no ordinary exit. A plain 1
    // shows that the program answered by itself.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("selftest-gui: importando QtWidgets...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("selftest-gui FALHOU: "), std::string::npos) << r.out;
    // The success line must be absent as well, since the progress line and the failure line alone
    // would not rule it out.
    EXPECT_EQ(r.out.find("SELFTEST-GUI OK"), std::string::npos);
    EXPECT_NE(r.err.find("Traceback: "), std::string::npos) << r.err;
}

TEST(MainWindowProgram, OpensThePairedDesktopAndClosesWithZero) {
    TestEnv env;
    // Written before the start, because this file decides which window opens: with a company and a
    // token the main window comes, without it the pairing window of the next test.
    write_file(env.local_app_data() / "Tavernil" / "company_config.json",
               R"({"company_id": "00000000000191", "company_name": "Frigorífico de Desenvolvimento",
                   "api_token": "desenvolvimento"})");
    const fs::path logs = env.local_app_data() / "Tavernil" / "logs";
    auto log_text = [&] { return logs_of(logs); };
    auto child = start_process(TAVERNIL_EXE, {}, {{"QT_QPA_PLATFORM", "offscreen"}}, env.root().string());
    // The loop ends on the log line or after 30 s, so the assertion below reads the log once more
    // to tell the two apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_text().find("Janela principal criada: Tavernil - Rastreabilidade") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(log_text().find("Janela principal criada: Tavernil - Rastreabilidade"), std::string::npos)
        << read_file(child.err_path);
    // The session's termination request takes the window's close path.
    ::kill(child.pid, SIGTERM);
    auto result = wait_process(child, 30);
    // Zero means SIGTERM was handled: its default action would have ended the process by signal,
    // not by an exit.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // No polling is needed here, as the process has ended and its log is complete.
    EXPECT_NE(log_text().find("Janela principal encerrada"), std::string::npos);
}

TEST(MainWindowProgram, AnUnpairedDesktopCancelledAtItsPairingWindowEndsWithZero) {
    TestEnv env;
    const fs::path logs = env.local_app_data() / "Tavernil" / "logs";
    auto log_text = [&] { return logs_of(logs); };
    auto child = start_process(TAVERNIL_EXE, {}, {{"QT_QPA_PLATFORM", "offscreen"}}, env.root().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_text().find("Janela de vínculo aberta (obrigatória)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(log_text().find("Janela de vínculo aberta (obrigatória)"), std::string::npos)
        << read_file(child.err_path);
    // The session's termination request is the window's close box: a cancel.
    ::kill(child.pid, SIGTERM);
    auto result = wait_process(child, 30);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The log covers the whole run, so even a main window that was shown briefly would have left
    // its line.
    EXPECT_EQ(log_text().find("Janela principal criada"), std::string::npos) << "no main window";
    // A cancel must leave the computer unpaired, so that the next start asks again.
    EXPECT_FALSE(fs::exists(env.local_app_data() / "Tavernil" / "company_config.json"));
}
