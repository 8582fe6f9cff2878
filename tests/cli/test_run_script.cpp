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
    // The path of the marks file is absolute and quoted, so a step finds it from whatever folder
    // it is run in. The execute bit is set because the steps are started as programs.
    auto step = [&](const fs::path& p, const std::string& name) {
        write_file(p, "#!/bin/sh\necho " + name + " >> '" + marks.string() + "'\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    step(tree / "scripts" / "install-deps.sh", "install-deps");
    step(tree / "scripts" / "build.sh", "build");
    step(tree / "build" / "bin" / "tavernil", "tavernil");
    // The development hosted server: records its command and keeps a port.
    write_file(tree / "scripts" / "dev-hosted.sh",
               "#!/bin/sh\necho dev-hosted $1 >> '" + marks.string() +
                   "'\nmkdir -p build/dev-hosted && echo 8765 > build/dev-hosted/port\n");

    // An empty steps text belongs to the failing case, where the marks file must not exist at all.
    struct Case {
        const char* name;
        std::map<std::string, std::string> display;
        int exit_code;
        const char* steps;
    } cases[] = {
        {"no display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, 1, ""},
        {"X display, unpaired: a development server is started, paired and stopped with the desktop",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"SERVER_URL", ""}},
         0,
         "install-deps\nbuild\ndev-hosted start\ndev-hosted pair\ntavernil\ndev-hosted stop\n"},
        {"a server of its own: the desktop alone (its pairing window)",
         {{"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"SERVER_URL", "https://srv.example"}},
         0,
         "install-deps\nbuild\ntavernil\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Steps only append, so marks left by the case before would come ahead of this one's and
        // break the exact comparison.
        fs::remove(marks, ec);
        const auto r = run_process("/bin/bash", {(tree / "scripts" / "run.sh").string()}, c.display, 60);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        if (c.exit_code != 0) {
            EXPECT_NE(r.err.find("Nenhum display encontrado"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(marks)) << read_file(marks);
        } else {
            // Comparing the whole text catches a missing, an extra and a misplaced step alike.
            EXPECT_EQ(read_file(marks), c.steps);
        }
    }
}
