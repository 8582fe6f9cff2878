// Folder choices of the platform layer.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

TEST(Platform, RuntimeFolderChoice) {
    test_support::TestEnv env;
    auto base = env.root() / "pkg";
    std::filesystem::create_directories(base / "tcl8.6");
    std::filesystem::create_directories(base / "_tk_data");
    EXPECT_EQ(platform::pick_runtime_folder(std::nullopt, base, {"_tcl_data", "_tcl", "tcl"}), base / "tcl8.6");
    EXPECT_EQ(platform::pick_runtime_folder(std::nullopt, base, {"_tk_data", "_tk", "tk"}), base / "_tk_data");
    EXPECT_EQ(platform::pick_runtime_folder(env.root().string(), base, {"tcl"}), env.root());
    EXPECT_FALSE(platform::pick_runtime_folder(std::nullopt, base, {"zz"}).has_value());
}

TEST(Platform, PerUserFolder) {
    test_support::TestEnv env;
    EXPECT_EQ(platform::user_program_dir(), env.local_app_data() / "Tavernil");
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(platform::user_program_dir(), env.root() / "xdg-data" / "Tavernil");
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(platform::user_program_dir(), env.home() / ".local" / "share" / "Tavernil");
}
