// "tavernil --qzv-update-watcher" as the update download starts it: a real
// process of the program against a real old process, over real package folders.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.hpp"
#include "support/test_env.hpp"

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write_program(const fs::path& p, const std::string& version) {
    write_file(p, "#!/bin/sh\necho " + version + " > iniciado.txt\n");
    fs::permissions(p, fs::perms::owner_all);
}

std::string wait_for_file(const fs::path& p) {
    for (int i = 0; i < 500; ++i) {
        const std::string s = read_file(p);
        if (!s.empty()) return s;
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

const std::map<std::string, std::string> kOffscreen = {{"QT_QPA_PLATFORM", "offscreen"}};

}  // namespace

TEST(UpdateWatcherProcess, WithoutFourValuesItEndsAtOnceWithOne) {
    TestEnv env;
    write_program(env.root() / "Tavernil.exe", "velho");
    const auto r =
        run_process(TAVERNIL_EXE, {"--qzv-update-watcher", env.root().string(), "Tavernil.exe", "x"}, kOffscreen, 30);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists(env.root() / "iniciado.txt"));  // nothing started either
}

TEST(UpdateWatcherProcess, WaitsForTheOldProgramThenSwapsAndStartsTheNewOne) {
    TestEnv env;
    const fs::path dir = env.root() / "Tavernil";
    const fs::path pkg = env.root() / "qzv_extract_1" / "Tavernil";
    write_program(dir / "Tavernil.exe", "velho");
    write_file(dir / "_internal" / "platforms" / "qxcb.so", "velho");
    write_file(dir / "version.txt", "1.0");
    write_file(dir / "machine_id", "abc");
    write_program(pkg / "Tavernil.exe", "novo");
    write_file(pkg / "_internal" / "platforms" / "qxcb.so", "novo");
    write_file(pkg / "version.txt", "2.0");

    auto old = start_process("/bin/sleep", {"60"}, {}, env.root().string());
    auto watcher = start_process(
        TAVERNIL_EXE, {"--qzv-update-watcher", dir.string(), "Tavernil.exe", pkg.string(), std::to_string(old.pid)},
        kOffscreen, env.root().string());
    // While the old program runs nothing is touched.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(read_file(dir / "version.txt"), "1.0");
    EXPECT_EQ(read_file(dir / "_internal" / "platforms" / "qxcb.so"), "velho");

    ::kill(old.pid, SIGKILL);
    wait_process(old, 5);
    const auto r = wait_process(watcher, 60);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "_internal" / "platforms" / "qxcb.so"), "novo");
    EXPECT_EQ(read_file(dir / "version.txt"), "2.0");
    EXPECT_EQ(read_file(dir / "machine_id"), "abc");
    EXPECT_FALSE(fs::exists(dir / "_internal.old"));
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_EQ(wait_for_file(dir / "iniciado.txt"), "novo\n");
}
