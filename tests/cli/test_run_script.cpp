// The desktop's start script, on a tree of stand-in steps: without a display it
// starts nothing (Qt would abort), with one it installs, builds and starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace test_support;

TEST(RunScript, StartsTheDesktopOnlyWithADisplay) {
    TestEnv env;
    const fs::path tree = env.root() / "arvore";
    const fs::path marks = env.root() / "passos";
    fs::create_directories(tree / "scripts");
    fs::copy_file(fs::path(TAVERNIL_SOURCE_DIR) / "scripts" / "run.sh", tree / "scripts" / "run.sh");
    auto step = [&](const fs::path& p, const std::string& name) {
        write_file(p, "#!/bin/sh\necho " + name + " >> '" + marks.string() + "'\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    step(tree / "scripts" / "install-deps.sh", "install-deps");
    step(tree / "scripts" / "build.sh", "build");
    step(tree / "build" / "bin" / "tavernil", "tavernil");

    struct Case {
        const char* name;
        std::map<std::string, std::string> display;
        int exit_code;
    } cases[] = {
        {"no display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, 1},
        {"X display", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, 0},
        {"offscreen", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(marks, ec);
        const auto r = run_process("/bin/bash", {(tree / "scripts" / "run.sh").string()}, c.display, 60);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        if (c.exit_code != 0) {
            EXPECT_NE(r.err.find("Nenhum display encontrado"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(marks)) << read_file(marks);
        } else {
            EXPECT_EQ(read_file(marks), "install-deps\nbuild\ntavernil\n");
        }
    }
}
