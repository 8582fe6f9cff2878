// The update watcher in this process against real package folders and a real
// old process: the argument contract, the wait, the swap with its rollback and
// the installed program started again in every outcome.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.hpp"
#include "support/read_only_file.hpp"
#include "support/test_env.hpp"
#include "sync/update_watcher.hpp"

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An "executable" that says which version started, in its working folder.
void write_program(const fs::path& p, const std::string& version) {
    // The output name is relative, so it lands in the working folder of the started process.
    // Reading it back from the install folder proves both which version ran and that it was
    // started there.
    write_file(p, "#!/bin/sh\necho " + version + " > iniciado.txt\n");
    // Without the execute bit the system would refuse to run the script, whatever its name ends
    // in.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// An installed program with its data, and a new package beside it.
struct Update {
    // Members are initialised in the order they are declared, and both folders below are built
    // from env.root(), so env has to come first.
    TestEnv env;
    fs::path dir = env.root() / "Tavernil";
    fs::path pkg = env.root() / "qzv_extract_1" / "Tavernil";

    // Files present on both sides differ in content, so one read tells which copy is in place. The
    // package also carries a DADOS folder and a link to a file outside it, two things the swap
    // must leave behind, while company_config.json exists in the installation alone.
    Update() {
        write_program(dir / "Tavernil.exe", "velho");
        write_file(dir / "_internal" / "base_library.zip", "velho");
        write_file(dir / "_internal" / "platforms" / "qxcb.so", "velho");
        write_file(dir / "version.txt", "1.0");
        write_file(dir / "company_config.json", "{}");
        write_file(dir / "DADOS" / "registro.csv", "HORA\n");
        write_program(pkg / "Tavernil.exe", "novo");
        write_file(pkg / "_internal" / "base_library.zip", "novo");
        write_file(pkg / "_internal" / "platforms" / "qxcb.so", "novo");
        write_file(pkg / "version.txt", "2.0");
        write_file(pkg / "DADOS" / "registro.csv", "do pacote");
        write_file(env.root() / "fora.txt", "fora");
        fs::create_symlink(env.root() / "fora.txt", pkg / "ligado.txt");
    }

    // The order is the watcher's contract: install folder, executable name, package folder, pid.
    // The pid stays text so that a test can pass something that is not a number.
    std::vector<std::string> values(const std::string& pid) const {
        return {dir.string(), "Tavernil.exe", pkg.string(), pid};
    }

    // What the started program wrote, once it ran.
    std::string started() const {
        // The program runs on its own after the watcher returns, so its file is polled for up to
        // 300 × 10 ms, about 3 seconds. Empty content counts as not ready, because the shell
        // creates the file before echo fills it.
        for (int i = 0; i < 300; ++i) {
            const std::string s = read_file(dir / "iniciado.txt");
            if (!s.empty()) return s;
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }

    // Holds after a refusal or a timeout: old runtime and executable in place, no _internal.old
    // left over, and the old program running again. Call it once per Update, since iniciado.txt
    // stays after the first start.
    void expect_old_in_place() const {
        EXPECT_EQ(read_file(dir / "_internal" / "base_library.zip"), "velho");
        EXPECT_NE(read_file(dir / "Tavernil.exe").find("velho"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "_internal.old"));
        EXPECT_EQ(started(), "velho\n");
    }
};

// Short limits keep the failing cases quick: 300 ms of waiting at 20 ms steps leaves room for
// about 15 looks at the old process.
install::WatcherTimings fast() {
    install::WatcherTimings t;
    t.wait_limit = 300ms;
    t.wait_interval = 20ms;
    t.rmtree_pause = t.move_pause = t.copy_pause = 10ms;
    return t;
}

}  // namespace

TEST(UpdateWatcher, ArgumentContract) {
    bool shown = false;
    // The progress function receives the job and has to run it and hand its result back; the flag
    // records that a window would have opened.
    auto progress = [&](const std::function<bool()>& work) {
        shown = true;
        return work();
    };
    // Three values are one too few, and the refusal comes before the progress function is called.
    EXPECT_EQ(install::run_update_watcher({"a", "b", "c"}, progress), 1);
    EXPECT_FALSE(shown);  // no window at all

    struct Case {
        const char* name;
        std::vector<std::string> values;
        bool valid;
        std::int64_t pid;
    };
    // A pid that cannot be read becomes 0 and a negative one is kept as it is; both mean there is
    // nothing to wait for. The name must be a plain file name, or ../Tavernil.exe would reach
    // outside the install folder. A package folder of blanks counts as empty.
    const Case cases[] = {
        {"four values", {"/i", "Tavernil.exe", "/n", "42"}, true, 42},
        {"a pid that is not a number", {"/i", "Tavernil.exe", "/n", "abc"}, true, 0},
        {"a negative pid", {"/i", "Tavernil.exe", "/n", "-5"}, true, -5},
        {"a name with a folder", {"/i", "../Tavernil.exe", "/n", "1"}, false, 0},
        {"an empty name", {"/i", "", "/n", "1"}, false, 0},
        {"an empty install folder", {"", "Tavernil.exe", "/n", "1"}, false, 0},
        {"an empty package folder", {"/i", "Tavernil.exe", " ", "1"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = install::parse_watcher_args(c.values);
        ASSERT_EQ(a.has_value(), c.valid);
        if (!a) continue;
        EXPECT_EQ(a->old_pid, c.pid);
        // watcher_arguments turns the parsed values back into a command line: the flag first, then
        // the four values, five in total.
        EXPECT_EQ(install::watcher_arguments(*a)[0], "--qzv-update-watcher");
        EXPECT_EQ(install::watcher_arguments(*a).size(), 5u);
    }
    // No process to wait for: gone at once, never a probe of our own group.
    for (std::int64_t pid : {0, -1}) {
        // The result alone would not show a wait that ended in true, so the time is checked as
        // well.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(install::_wait_app_gone(pid));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
}

TEST(UpdateWatcher, OldProcessStillRunningChangesNothing) {
    // The sleep lasts 30 seconds against a limit of 300 ms, so the watcher has to give up while
    // the process is still there.
    Update u;
    auto old = start_process("/bin/sleep", {"30"}, {}, u.env.root().string());
    EXPECT_EQ(install::run_update_watcher(u.values(std::to_string(old.pid)), {}, fast()), 1);
    ::kill(old.pid, SIGKILL);
    // A killed child stays in the process table until its parent collects it.
    wait_process(old, 5);
    u.expect_old_in_place();
    // The package still holds its runtime, so giving up happened before anything was moved.
    EXPECT_EQ(read_file(u.pkg / "_internal" / "base_library.zip"), "novo");
}

TEST(UpdateWatcher, RefusedPackagesLeaveTheOldProgram) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& pkg);
    };
    // Each entry removes one part the package must have: the runtime folder, its platforms folder
    // or the executable. Lambdas without captures convert to the plain function pointer in Case.
    const Case cases[] = {
        {"no runtime", [](const fs::path& pkg) { fs::remove_all(pkg / "_internal"); }},
        {"runtime without plugins", [](const fs::path& pkg) { fs::remove_all(pkg / "_internal" / "platforms"); }},
        {"no executable", [](const fs::path& pkg) { fs::remove(pkg / "Tavernil.exe"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Update for each case, because the iniciado.txt of an earlier start would satisfy
        // started() before the next program had run.
        Update u;
        c.spoil(u.pkg);
        // Pid 0 skips the wait, so the failure can come from the package alone.
        EXPECT_EQ(install::run_update_watcher(u.values("0"), {}, fast()), 1);
        u.expect_old_in_place();
    }
}

TEST(UpdateWatcher, SuccessfulSwapReplacesRuntimeExecutableAndSidecarsOnly) {
    Update u;
    const auto t0 = std::chrono::steady_clock::now();
    bool shown = false;
    auto progress = [&](const std::function<bool()>& work) {
        shown = true;
        return work();
    };
    EXPECT_EQ(install::run_update_watcher(u.values("abc"), progress), 0);  // default timings: no wait for "abc"
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(shown);
    EXPECT_EQ(read_file(u.dir / "_internal" / "base_library.zip"), "novo");
    EXPECT_NE(read_file(u.dir / "Tavernil.exe").find("novo"), std::string::npos);
    // version.txt sits beside the executable in the package and replaces the installed one. The
    // configuration has no counterpart there and keeps its content.
    EXPECT_EQ(read_file(u.dir / "version.txt"), "2.0");
    EXPECT_EQ(read_file(u.dir / "company_config.json"), "{}");
    EXPECT_EQ(read_file(u.dir / "DADOS" / "registro.csv"), "HORA\n");    // folders are never copied
    EXPECT_FALSE(fs::exists(fs::symlink_status(u.dir / "ligado.txt")));  // nor links
    EXPECT_FALSE(fs::exists(u.dir / "_internal.old"));
    EXPECT_FALSE(fs::exists(u.pkg));
    EXPECT_EQ(u.started(), "novo\n");
}

TEST(UpdateWatcher, SidecarCopiesKeepTimesAndSkipTheExecutable) {
    Update u;
    // Two days back cannot be mistaken for the moment of the copy, so equal times mean the time
    // was carried over.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(u.pkg / "version.txt", when);
    // The executable is named in another letter case than the file in the package. It must still
    // be recognised and skipped, or the old program would be overwritten outside the swap.
    install::_copy_sidecar_files(u.pkg, u.dir, "tavernil.EXE", fast());
    EXPECT_EQ(read_file(u.dir / "version.txt"), "2.0");
    EXPECT_EQ(fs::last_write_time(u.dir / "version.txt"), when);
    EXPECT_NE(read_file(u.dir / "Tavernil.exe").find("velho"), std::string::npos);
}

TEST(UpdateWatcher, FailedRenamesPutTheOldRuntimeBack) {
    struct Case {
        const char* name;
        bool lock_install;  // else the package folder: the new runtime cannot leave it
    };
    const Case cases[] = {{"the installed runtime cannot be renamed", true},
                          {"the new runtime cannot be moved", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Update u;
        // Renaming an entry needs write permission on the folder that holds it. Locking the
        // install folder stops the old runtime from being set aside; locking the package lets that
        // happen and then stops the new one from leaving, so the old runtime has to be put back.
        const fs::path locked = c.lock_install ? u.dir : u.pkg;
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        // Root is not held back by permission bits, so for root the folder also goes through
        // mudar_imutavel.
        if (::geteuid() == 0) mudar_imutavel(locked, true);
        // Creating a file needs the same write permission as a rename, so this probe tells whether
        // the lock took effect on this system.
        const bool refuses = !std::ofstream(locked / "sonda").is_open();
        if (refuses) {
            // The swap is called directly, without the watcher around it, so no program is started
            // and the folders can be checked as it left them.
            EXPECT_FALSE(install::_swap_onedir(u.dir, "Tavernil.exe", u.pkg, fast()));
            EXPECT_EQ(read_file(u.dir / "_internal" / "base_library.zip"), "velho");
            EXPECT_NE(read_file(u.dir / "Tavernil.exe").find("velho"), std::string::npos);
            EXPECT_EQ(read_file(u.dir / "version.txt"), "1.0");
            EXPECT_FALSE(fs::exists(u.dir / "_internal.old"));
            EXPECT_EQ(read_file(u.pkg / "_internal" / "base_library.zip"), "novo");
        }
        // The lock is lifted before the skip below can leave the test, and before the Update goes
        // away with its folders. The immutable state goes first, since permissions cannot be
        // changed while it holds.
        if (::geteuid() == 0) mudar_imutavel(locked, false);
        fs::permissions(locked, fs::perms::owner_all);
        if (!refuses) GTEST_SKIP() << "this machine cannot make a folder refuse renames";
    }
}
