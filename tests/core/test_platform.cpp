// Folder choices of the platform layer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

TEST(Platform, RuntimeFolderChoice) {
    test_support::TestEnv env;
    auto base = env.root() / "pkg";
    std::filesystem::create_directories(base / "tcl8.6");
    std::filesystem::create_directories(base / "_tk_data");
    // Neither _tcl_data nor _tcl exists, so the choice falls to tcl, which matches tcl8.6 as a
    // prefix.
    EXPECT_EQ(platform::pick_runtime_folder(std::nullopt, base, {"_tcl_data", "_tcl", "tcl"}), base / "tcl8.6");
    EXPECT_EQ(platform::pick_runtime_folder(std::nullopt, base, {"_tk_data", "_tk", "tk"}), base / "_tk_data");
    // A folder given explicitly wins, even though base holds a match for tcl.
    EXPECT_EQ(platform::pick_runtime_folder(env.root().string(), base, {"tcl"}), env.root());
    EXPECT_FALSE(platform::pick_runtime_folder(std::nullopt, base, {"zz"}).has_value());
}

TEST(Platform, PerUserFolder) {
    test_support::TestEnv env;
    EXPECT_EQ(platform::user_program_dir(), env.local_app_data() / "Tavernil");
    // Removing one variable at a time walks down the fallbacks: LOCALAPPDATA, then XDG_DATA_HOME,
    // then .local/share in the home folder.
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(platform::user_program_dir(), env.root() / "xdg-data" / "Tavernil");
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(platform::user_program_dir(), env.home() / ".local" / "share" / "Tavernil");
}

TEST(Platform, EnvironmentWritesAreSafeWhileOtherThreadsRead) {
    // The web server writes PORT on its thread while other threads (libcurl,
    // the clock's time zone look-up) read the environment.
    test_support::TestEnv env;
    env.set("PORT", std::nullopt);  // put back when the test ends
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<long> reads{0};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            // Reads a variable that stays set and one that does not exist, while the loop below
            // changes others.
            while (!stop) {
                const char* home = std::getenv("HOME");
                if (home && std::string(home) == env.home().string()) ++reads;
                std::getenv("TAVERNIL_NAO_EXISTE");
            }
        });
    // The 300 names come round ten times. As 300 is divisible by 3, a name is unset on each of its
    // rounds or on none: number 0 ends up absent, number 299 holds 2999 from the last step, and
    // PORT ends at 8000 + 9.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "TAVERNIL_ENV_TEST_" + std::to_string(i % 300);
        platform::set_env(name, std::to_string(i));
        platform::set_env("PORT", std::to_string(8000 + i % 10));
        if (i % 3 == 0) platform::unset_env(name);
    }
    stop = true;
    // Joined before the checks, so the readers no longer use env or the counters when these go out
    // of scope.
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(platform::get_env("PORT"), "8009");
    EXPECT_EQ(platform::get_env("TAVERNIL_ENV_TEST_299"), "2999");
    EXPECT_FALSE(platform::get_env("TAVERNIL_ENV_TEST_0").has_value());
    // Clears the names that are still set, so they do not leak into later tests of the same
    // process.
    for (int i = 0; i < 300; ++i) platform::unset_env("TAVERNIL_ENV_TEST_" + std::to_string(i));
}
