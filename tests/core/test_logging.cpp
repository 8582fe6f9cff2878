/*
 * Sets up loggers inside a TestEnv, writes through them and reads the files back from
 * Tavernil/logs under its local application data folder. The checks cover level and file names,
 * the layout of a line, setting up the same logger twice, rotation by size and two processes
 * sharing one file. Files are read straight after the log calls, with no explicit flush, so a line
 * has to be on disk by the time the call returns.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "core/logging_config.hpp"
#include "support/test_env.hpp"

using namespace logging_config;
namespace fs = std::filesystem;

namespace {

// A final newline does not produce an extra empty entry, so the size equals the number of log
// lines.
std::vector<std::string> lines_of(const fs::path& p) {
    std::istringstream in(test_support::read_file(p));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(Logging, LevelNames) {
    EXPECT_EQ(level_from_name("debug"), spdlog::level::debug);
    EXPECT_EQ(level_from_name("WARNING"), spdlog::level::warn);
    EXPECT_EQ(level_from_name("Critical"), spdlog::level::critical);
    // An unknown name falls back to info instead of failing.
    EXPECT_EQ(level_from_name("verbose"), spdlog::level::info);
    EXPECT_EQ(log_file_name("app"), "app.log");
    EXPECT_EQ(log_file_name("Meu Log"), "meu_log.log");
}

TEST(Logging, LineFormatAndFolder) {
    test_support::TestEnv env;
    auto log = configure_logging("Formato Teste", "DEBUG", true, false);
    log->info("olá {}", "mundo");
    log->warn("cuidado");
    log->debug("detalhe");
    fs::path file = env.local_app_data() / "Tavernil" / "logs" / "formato_teste.log";
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    // The level column is seven wide: WARNING fills it and INFO is padded with three spaces. The
    // logger name keeps its capitals and space here, although the file name does not.
    std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| [A-Z ]{7} \| Formato Teste \| .*$)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
    EXPECT_NE(lines[0].find(" | INFO    | Formato Teste | olá mundo"), std::string::npos);
    EXPECT_NE(lines[1].find(" | WARNING | "), std::string::npos);
    EXPECT_NE(lines[2].find(" | DEBUG   | "), std::string::npos);
}

TEST(Logging, ReconfiguringDoesNotDuplicateLines) {
    test_support::TestEnv env;
    // If the second set-up added its output to the first one's, the single message below would
    // appear twice.
    configure_logging("dup", "INFO", true, false);
    auto log = configure_logging("dup", "INFO", true, false);
    log->info("uma vez");
    EXPECT_EQ(lines_of(env.local_app_data() / "Tavernil" / "logs" / "dup.log").size(), 1u);
}

TEST(Logging, RotationKeepsThreeBackups) {
    test_support::TestEnv env;
    auto log = configure_logging("rot", "INFO", true, false, 300, 3);
    // A line takes 64 bytes with its newline, so four (256) fit under 300 and a fifth would make
    // 320. Sixty lines therefore need about fifteen files, far more than the current one and three
    // backups.
    for (int i = 0; i < 60; ++i) log->info("linha {:03d} com algum texto", i);
    fs::path dir = env.local_app_data() / "Tavernil" / "logs";
    EXPECT_TRUE(fs::exists(dir / "rot.log"));
    EXPECT_TRUE(fs::exists(dir / "rot.log.1"));
    EXPECT_TRUE(fs::exists(dir / "rot.log.3"));
    EXPECT_FALSE(fs::exists(dir / "rot.log.4"));
    for (const char* f : {"rot.log", "rot.log.1", "rot.log.2", "rot.log.3"})
        EXPECT_LT(fs::file_size(dir / f), 300u) << f;
    // The newest line is in the current file, the one before it in ".1" or the current file.
    EXPECT_NE(test_support::read_file(dir / "rot.log").find("linha 059"), std::string::npos);
}

TEST(Logging, TwoProcessesRotatingOneFileLoseNoLine) {
    test_support::TestEnv env;
    const int per_process = 400;
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            // At no more than 58 bytes a line, 800 lines need about 12 files of 4000 bytes. Fifty
            // backups leave room for them, so a missing line means a loss during rotation and not
            // an expired backup.
            auto log = configure_logging("shared", "INFO", true, false, 4000, 50);
            for (int i = 0; i < per_process; ++i) log->info("proc {} linha {}", k, i);
            // Leaves without running the parent's checks or flushing stdio buffers, so a line
            // still held in one would be missing from the count.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    fs::path dir = env.local_app_data() / "Tavernil" / "logs";
    size_t total = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        // The lock file shares the log's prefix but holds no log lines, while rotated files end in
        // a number and are counted.
        if (e.path().filename().string().rfind("shared.log", 0) != 0 || e.path().extension() == ".lock") continue;
        for (const auto& l : lines_of(e.path())) {
            EXPECT_NE(l.find(" | shared | proc "), std::string::npos) << l;
            ++total;
        }
        EXPECT_LE(fs::file_size(e.path()), 4000u);
    }
    EXPECT_EQ(total, 2u * per_process);
}

TEST(Logging, ChildLoggersReachTheTavernilOutputs) {
    test_support::TestEnv env;
    configure_logging("Tavernil", "INFO", true, false);
    // This logger is not configured itself: its lines go to the file of Tavernil, under a dotted
    // name.
    get_logger("pairing")->info("pareado");
    auto lines = lines_of(env.local_app_data() / "Tavernil" / "logs" / "tavernil.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" | Tavernil.pairing | pareado"), std::string::npos);
}

TEST(Logging, IgnoredErrorLine) {
    test_support::TestEnv env;
    configure_logging("Tavernil", "INFO", true, false);
    try {
        throw std::runtime_error("disco cheio");
    } catch (const std::exception& e) {
        log_ignored(e);
    }
    auto lines = lines_of(env.local_app_data() / "Tavernil" / "logs" / "tavernil.log");
    ASSERT_FALSE(lines.empty());
    // gtest puts the test's code in a method called TestBody, so the line names the function that
    // ignored the exception. The line number is matched as digits, so edits above do not break the
    // test.
    std::regex form(R"(.*\| WARNING \| Tavernil \| Exceção ignorada em TestBody \(linha \d+\): std::runtime_error\('disco cheio'\)$)");
    EXPECT_TRUE(std::regex_match(lines.back(), form)) << lines.back();
}
