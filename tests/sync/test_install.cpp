// Self-install on real temporary package folders: the runtime check, the
// merge of the loose files into an installed folder, and the runtime swap
// with its rollback.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/read_only_file.hpp"
#include "support/test_env.hpp"
#include "sync/install.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// A runtime folder that starts the program: its Qt platform plugins and a library.
void make_runtime(const fs::path& dir, const std::string& tag, bool with_plugins = true) {
    // The tag is written as the content of both files, so a test can later read base_library.zip
    // and tell which runtime sits in a folder, "novo" or "velho". With with_plugins false the
    // library is still there but platforms is not, which is the shape the runtime check has to
    // refuse.
    write_file(dir / "base_library.zip", tag);
    if (with_plugins) write_file(dir / "platforms" / "qwindows.dll", tag);
}

}  // namespace

TEST(SelfInstall, NeverInstallsOffWindows) {
    TestEnv env;
    // The result and the folder are checked separately, because a call that created the folder and
    // then gave up would also return false.
    EXPECT_FALSE(install::ensure_installed());
    EXPECT_FALSE(fs::exists(env.local_app_data() / "Tavernil"));
}

TEST(SelfInstall, PathsFollowLocalAppDataElseHome) {
    TestEnv env;
    auto p = install::install_paths();
    EXPECT_EQ(p.target_dir, env.local_app_data() / "Tavernil");
    EXPECT_EQ(p.target_exe, env.local_app_data() / "Tavernil" / "Tavernil.exe");
    // Staging is a sibling of the target, while the backup lies inside it, next to the _internal
    // folder it replaces. Both stay under the same local folder, so the swap can work by renaming.
    EXPECT_EQ(p.staging_dir, env.local_app_data() / "Tavernil.new_internal");
    EXPECT_EQ(p.backup_dir, env.local_app_data() / "Tavernil" / "_internal.old");
    // With the variable gone the same call gives a path under the home folder, so the paths are
    // worked out at each call and not kept from the first one.
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(install::install_paths().target_dir, env.home() / "Tavernil");
}

TEST(SelfInstall, RuntimeCheckWantsAPlatformsFolderWithAFile) {
    TestEnv env;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // case that needed a capture would not convert to it.
        void (*make)(const fs::path&);
        bool usable;
    };
    // The rule is a file directly inside a folder named platforms, in any letter case. The file's
    // name and content do not count: qxcb.so holding "x" passes, while an empty platforms, one
    // holding just a sub-folder, or a plain file of that name does not.
    const Case cases[] = {
        {"plugins", [](const fs::path& d) { write_file(d / "platforms" / "qxcb.so", "x"); }, true},
        {"any letter case", [](const fs::path& d) { write_file(d / "PlatForms" / "qwindows.dll", "x"); }, true},
        {"empty platforms", [](const fs::path& d) { fs::create_directories(d / "platforms"); }, false},
        {"only a sub-folder", [](const fs::path& d) { fs::create_directories(d / "platforms" / "x"); }, false},
        {"platforms is a file", [](const fs::path& d) { write_file(d / "platforms", "x"); }, false},
        {"a Tcl folder", [](const fs::path& d) { write_file(d / "tcl8.6" / "init.tcl", "x"); }, false},
        {"no folder at all", [](const fs::path&) {}, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, rt0 to rt6, so plugins made by one case cannot make the
        // next one pass. The last case creates nothing, so rt6 is a path that does not exist.
        const fs::path dir = env.root() / ("rt" + std::to_string(i++));
        c.make(dir);
        EXPECT_EQ(install::_bundle_has_qt_runtime(dir), c.usable);
    }
}

TEST(SelfInstall, MergeReplacesPackageFilesKeepsTimesAndInstalledOnlyFiles) {
    TestEnv env;
    const fs::path pkg = env.root() / "pacote";
    const fs::path target = env.root() / "Tavernil";
    write_file(pkg / "Tavernil.exe", "novo exe");
    write_file(pkg / "version.txt", "2.0");
    write_file(pkg / "logos" / "logo.png", "novo logo");
    // The package carries a runtime so that the absence of _internal in the target at the end
    // means the merge skipped it, not that there was nothing to copy.
    make_runtime(pkg / "_internal", "novo");
    write_file(target / "version.txt", "1.0");
    write_file(target / "company_config.json", "{\"company_id\": \"A\"}");
    write_file(target / "machine_id", "abc");
    write_file(target / "logs" / "app.log", "linhas");
    // This file shares the logos folder with the package's logo.png. It survives only if the merge
    // works file by file instead of replacing whole folders.
    write_file(target / "logos" / "antigo.png", "antigo");
    // Thirty days back is far enough from the present that a copy stamped with the current time
    // could not equal it by chance.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(pkg / "version.txt", when);

    ASSERT_TRUE(install::_merge_copy(pkg, target).ok);
    EXPECT_EQ(read_file(target / "version.txt"), "2.0");
    EXPECT_EQ(fs::last_write_time(target / "version.txt"), when);
    EXPECT_EQ(read_file(target / "Tavernil.exe"), "novo exe");
    EXPECT_EQ(read_file(target / "logos" / "logo.png"), "novo logo");
    EXPECT_EQ(read_file(target / "logos" / "antigo.png"), "antigo");
    EXPECT_EQ(read_file(target / "company_config.json"), "{\"company_id\": \"A\"}");
    EXPECT_EQ(read_file(target / "machine_id"), "abc");
    EXPECT_EQ(read_file(target / "logs" / "app.log"), "linhas");
    EXPECT_FALSE(fs::exists(target / "_internal"));  // the runtime goes through the swap only
}

TEST(SelfInstall, InstallOverAnInstalledCopySwapsTheCheckedRuntime) {
    TestEnv env;
    const auto paths = install::install_paths();
    const fs::path pkg = env.root() / "pacote";
    write_file(pkg / "Tavernil.exe", "novo");
    make_runtime(pkg / "_internal", "novo");
    make_runtime(paths.target_dir / "_internal", "velho");
    write_file(paths.target_dir / "machine_id", "abc");
    // A leftover from an earlier attempt. If staging were not emptied before the new runtime is
    // copied in, resto would be carried into the installed _internal by the swap.
    write_file(paths.staging_dir / "resto", "de uma tentativa anterior");

    ASSERT_TRUE(install::_install_package(pkg, paths).ok);
    EXPECT_EQ(read_file(paths.target_dir / "_internal" / "base_library.zip"), "novo");
    EXPECT_FALSE(fs::exists(paths.target_dir / "_internal" / "resto"));
    EXPECT_FALSE(fs::exists(paths.backup_dir));
    EXPECT_FALSE(fs::exists(paths.staging_dir));
    EXPECT_EQ(read_file(paths.target_dir / "machine_id"), "abc");
    EXPECT_TRUE(fs::exists(pkg / "_internal"));  // the package itself is only read

    // A package whose runtime would not start is refused before the installed one is touched.
    fs::remove_all(pkg / "_internal" / "platforms");
    // Written after the first install, so a 3.0 in the target can come only from the refused call.
    write_file(pkg / "version.txt", "3.0");
    const auto refused = install::_install_package(pkg, paths);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Pacote novo sem plugins do Qt; restaurando versao antiga.");
    EXPECT_TRUE(install::_bundle_has_qt_runtime(paths.target_dir / "_internal"));
    EXPECT_EQ(read_file(paths.target_dir / "version.txt"), "3.0");  // the loose copy already ran
}

TEST(SelfInstall, SwapPutsTheOldRuntimeBackOnEveryFailure) {
    TestEnv env;
    const fs::path target = env.root() / "Tavernil";
    // Staging gets a parent of its own, apart from the target. Locking that parent later blocks
    // moving the staged runtime out, while the target folder stays writable for the backup and its
    // return.
    const fs::path staging = env.root() / "staging" / "Tavernil.new_internal";

    // A good runtime: swapped, no backup left.
    make_runtime(target / "_internal", "velho");
    // A backup left by an earlier run. A folder cannot be renamed onto one that is not empty, so
    // it has to go before _internal can take that name.
    write_file(target / "_internal.old" / "lixo", "x");
    make_runtime(staging, "novo");
    ASSERT_TRUE(install::_swap_internal(staging, target).ok);
    EXPECT_EQ(read_file(target / "_internal" / "base_library.zip"), "novo");
    EXPECT_FALSE(fs::exists(target / "_internal.old"));
    EXPECT_FALSE(fs::exists(staging));

    // One without plugins: refused, the installed runtime as it was.
    make_runtime(staging, "sem plugins", false);
    const auto refused = install::_swap_internal(staging, target);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Pacote novo sem plugins do Qt; restaurando versao antiga.");
    // "novo" is the runtime the first swap installed; "sem plugins" here would mean the refused
    // one had been put in place.
    EXPECT_EQ(read_file(target / "_internal" / "base_library.zip"), "novo");
    EXPECT_FALSE(fs::exists(target / "_internal.old"));

    // The staged runtime cannot be renamed out of its folder: the old one comes back.
    fs::remove_all(staging);
    // This runtime has its plugins, so it passes the check and the failure comes from the rename
    // itself.
    make_runtime(staging, "preso");
    const fs::path parent = staging.parent_path();
    // Read and execute still let the staged files be listed and opened; renaming an entry out of a
    // folder needs write permission on that folder.
    fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not hold back root, so a run as root calls the helper as well.
    if (::geteuid() == 0) mudar_imutavel(parent, true);
    // Trying to create a file shows whether the lock really took hold. If sonda opens, the rename
    // would succeed too and the scenario cannot be tested here.
    const bool locked = !std::ofstream(parent / "sonda").is_open();
    if (locked) {
        const auto failed = install::_swap_internal(staging, target);
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(read_file(target / "_internal" / "base_library.zip"), "novo");
        EXPECT_FALSE(fs::exists(target / "_internal.old"));
        EXPECT_TRUE(fs::exists(staging));  // stays for the next install to remove
    }
    // The lock is undone in the reverse order, and before the skip below, since GTEST_SKIP leaves
    // the test at once and the temporary folder must be writable again to be deleted.
    if (::geteuid() == 0) mudar_imutavel(parent, false);
    fs::permissions(parent, fs::perms::owner_all);
    if (!locked) GTEST_SKIP() << "this machine cannot make a folder refuse renames";
}

TEST(SelfInstall, ShortcutScriptNamesTheShortcutsAndReadsThePathFromItsEnvironment) {
    const std::string s = install::_shortcuts_script();
    for (const char* part : {"QUELMARO.lnk", "GetFolderPath('Desktop')", "GetFolderPath('Programs')", "WScript.Shell",
                             "$env:QZV_SHORTCUT_TARGET", ".TargetPath = $target", ".WorkingDirectory = $dir",
                             ".IconLocation = $target + ',0'", ".Save()"}) {
        SCOPED_TRACE(part);
        EXPECT_NE(s.find(part), std::string::npos);
    }
    // No drive path may be written into the script: the target comes from the environment
    // variable, so the characters of a path need no quoting in the script text.
    EXPECT_EQ(s.find(":\\"), std::string::npos);
    EXPECT_FALSE(install::_create_shortcuts("/opt/Tavernil/Tavernil.exe"));  // Windows only
}
