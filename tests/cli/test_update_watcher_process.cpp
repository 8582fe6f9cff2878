// "tavernil --qzv-update-watcher" as the update download starts it: a real
// process of the program against a real old process, over real package folders.

#include <gtest/gtest.h>
#include <zip.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "support/http_client.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "sync/self_update.hpp"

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

namespace {

// A copy of the program for a package: without its debugging sections (a
// tenth of the size), else as it is. The build's own folder is only read.
void copy_program(const fs::path& to) {
    fs::create_directories(to.parent_path());
    const auto r = run_process("/usr/bin/strip", {"-o", to.string(), TAVERNIL_EXE}, {}, 60);
    if (r.exit_code != 0 || !fs::exists(to)) fs::copy_file(TAVERNIL_EXE, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// A release ZIP of every file under `dir`, named below its parent, stored
// without compression; the program's entry keeps its executable mode.
fs::path zip_package(const fs::path& dir, const fs::path& zip_path) {
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), dir.parent_path()).generic_string();
        const auto i = zip_file_add(z, name.c_str(), zip_source_file(z, e.path().c_str(), 0, -1), 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        const bool exe = (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                         (exe ? 0100755u : 0100644u) << 16);
    }
    zip_close(z);
    return zip_path;
}

// The processes whose command line holds every one of `parts`, or whose
// executable is `exe`.
std::vector<pid_t> processes_with(const std::vector<std::string>& parts, const fs::path& exe = {}) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (!exe.empty()) {
            std::error_code link_ec;
            if (fs::read_symlink(e.path() / "exe", link_ec) == exe) out.push_back(pid);
            continue;
        }
        const std::string cmdline = read_file(e.path() / "cmdline");
        bool all = !cmdline.empty();
        for (const auto& p : parts) all = all && cmdline.find(p) != std::string::npos;
        if (all) out.push_back(pid);
    }
    return out;
}

// Asks `f` every 20 ms until it answers something (a value, true, a list not
// empty) or `limit` has passed; its last answer.
template <class T>
bool answered(const T& v) {
    if constexpr (requires { v.empty(); }) return !v.empty();
    else return static_cast<bool>(v);
}
template <class F>
auto poll_until(F f, std::chrono::seconds limit) -> decltype(f()) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto v = f();
        if (answered(v) || std::chrono::steady_clock::now() >= until) return v;
        std::this_thread::sleep_for(20ms);
    }
}

// The exit code of a child of this process, waited for up to `limit`.
std::optional<int> reap(pid_t pid, std::chrono::seconds limit) {
    return poll_until(
        [pid]() -> std::optional<int> {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        },
        limit);
}

}  // namespace

// The whole route: the release downloaded and checked against its digest, its
// package unpacked, its own program started as the watcher, which waits for
// the old program, puts the new "_internal" in place and starts the program again.
TEST(UpdateWatcherProcess, TheDownloadedPackageReplacesTheRuntimeAndTheProgramStartsAgain) {
    TestEnv env;
    env.set("OUTGOING_ALLOW_LOOPBACK", "1");
    env.set("QT_QPA_PLATFORM", "offscreen");
    const ClosedPort no_server;
    env.set("SERVER_URL", no_server.url());
    const fs::path dir = env.root() / "Tavernil";
    write_program(dir / "Tavernil.exe", "velho");
    write_file(dir / "_internal" / "platforms" / "qxcb.so", "velho");
    write_file(dir / "version.txt", "1.0");
    write_file(dir / "machine_id", "abc");
    const fs::path release = env.root() / "release" / "Tavernil";
    copy_program(release / "Tavernil.exe");
    write_file(release / "_internal" / "platforms" / "qxcb.so", "novo");
    write_file(release / "version.txt", "2.0");
    const fs::path zip = zip_package(release, env.root() / "Tavernil.zip");
    test_support::RawReply reply;
    reply.shared_body = std::make_shared<const std::string>(read_file(zip));
    reply.content_type = "application/zip";
    LoopbackHttpServer server([&](const RawRequest&) { return reply; });

    const fs::path tmp = env.root() / "tmp";
    fs::create_directories(tmp);
    auto old = start_process("/bin/sleep", {"60"}, {}, env.root().string());
    self_update::UpdateRequest req;
    req.url = server.base() + "/Tavernil.zip";
    req.expected_sha256 = self_update::file_sha256(zip);
    req.exe = dir / "Tavernil.exe";
    req.context = {tmp, old.pid, 1700000000};
    req.windows = false;
    const auto out = self_update::run_update(req);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.route, "watcher");
    const fs::path pkg = tmp / "qzv_update_1700000000" / "Tavernil";
    const auto watchers = poll_until([&] { return processes_with({"--qzv-update-watcher", pkg.string()}); }, 10s);
    ASSERT_EQ(watchers.size(), 1u);
    EXPECT_EQ(read_file(dir / "version.txt"), "1.0");  // the old program still runs

    ::kill(old.pid, SIGKILL);
    wait_process(old, 5);
    EXPECT_EQ(reap(watchers[0], 60s), std::optional<int>(0));
    EXPECT_EQ(read_file(dir / "_internal" / "platforms" / "qxcb.so"), "novo");
    EXPECT_EQ(read_file(dir / "version.txt"), "2.0");
    EXPECT_EQ(read_file(dir / "machine_id"), "abc");
    EXPECT_EQ(fs::file_size(dir / "Tavernil.exe"), fs::file_size(release / "Tavernil.exe"));
    EXPECT_FALSE(fs::exists(dir / "_internal.old"));
    EXPECT_FALSE(fs::exists(pkg));

    // The installed program runs again; its window is ended here.
    const auto restarted = poll_until([&] { return processes_with({}, dir / "Tavernil.exe"); }, 20s);
    ASSERT_EQ(restarted.size(), 1u);
    ::kill(-restarted[0], SIGKILL);
    ::kill(restarted[0], SIGKILL);
    poll_until([&] { return !fs::exists("/proc/" + std::to_string(restarted[0]) + "/exe"); }, 10s);
}
