// Child processes: own group, own environment, nothing of ours inherited, and
// a stop that takes the whole group with it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/platform/process.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;

platform::ChildProcess shell(const std::string& script, const std::filesystem::path& dir = {},
                             std::map<std::string, std::string> env = {}) {
    auto r = platform::spawn_process({.argv = {"/bin/sh", "-c", script}, .env = std::move(env), .working_dir = dir});
    EXPECT_TRUE(r.ok) << r.error;
    return r.process;
}

// Waits for a file a child writes (its last line ends with a newline).
std::string wait_file(const std::filesystem::path& p) {
    for (int i = 0; i < 500; ++i) {
        std::string s = test_support::read_file(p);
        if (!s.empty() && s.back() == '\n') return s;
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// A process that is gone or a zombie no longer runs.
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(ChildProcess, RunsInItsOwnGroupWithItsEnvironmentAndNothingOfOurs) {
    test_support::TestEnv env;
    env.set("TAVERNIL_HERDADA", "sim");
    // A descriptor left open without close-on-exec, as a listener of a library may be.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string fd = std::to_string(leaked);
    auto child = shell(
        "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2);"
        " { echo \"$TAVERNIL_HERDADA $TAVERNIL_CANAL\"; pwd; echo \"$o $e\";"
        " [ -e /proc/self/fd/" +
            fd +
            " ] && echo herdou || echo limpo; } > saida.txt.tmp;"
            " mv saida.txt.tmp saida.txt; sleep 30",
        env.root(), {{"TAVERNIL_CANAL", "consulta"}});
    ::close(leaked);
    const std::string out = wait_file(env.root() / "saida.txt");
    EXPECT_EQ(out,
              "sim consulta\n" + std::filesystem::canonical(env.root()).string() + "\n/dev/null /dev/null\nlimpo\n");
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), child.pid());
    EXPECT_TRUE(child.alive());
    EXPECT_TRUE(child.stop(2s));
    EXPECT_FALSE(child.alive());
    EXPECT_FALSE(runs(static_cast<pid_t>(child.pid())));
}

TEST(ChildProcess, StopKillsTheWholeGroupWhenTermIsIgnored) {
    test_support::TestEnv env;
    // Both the child and its own child ignore the polite request.
    auto child = shell("trap '' TERM; (trap '' TERM; sleep 60) & echo $! > neto.txt; wait", env.root());
    const std::string neto = wait_file(env.root() / "neto.txt");
    ASSERT_FALSE(neto.empty());
    const pid_t grandchild = std::stoi(neto);
    ASSERT_TRUE(runs(grandchild));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.stop(300ms));  // only the kill ended it
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(child.alive());
    for (int i = 0; i < 200 && runs(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runs(grandchild));
}

TEST(ChildProcess, ExitCodeAndFailedStart) {
    auto child = shell("exit 3");
    EXPECT_TRUE(child.wait_for(5s));
    EXPECT_EQ(child.exit_code(), 3);
    EXPECT_FALSE(child.alive());
    EXPECT_TRUE(child.stop(100ms));  // an ended child is left alone

    auto missing = platform::spawn_process({.argv = {"/nao/existe/tavernil"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.empty());
    EXPECT_FALSE(platform::spawn_process({}).ok);
    EXPECT_FALSE(platform::ChildProcess{}.alive());
}

TEST(ProcessAlive, RunningZombieGoneAndIdsThatNameNoProcess) {
    EXPECT_TRUE(platform::process_alive(::getpid()));
    // Ids that are no process: 0 and -1 would signal our own group.
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(platform::process_alive(pid));
    }
    // A direct child of this process, ended but not yet reaped, is a zombie.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_TRUE(platform::process_alive(child));
    ::kill(child, SIGKILL);
    for (int i = 0; i < 200 && runs(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(platform::process_alive(child));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(platform::process_alive(child));
}

TEST(ChildProcess, CapturedOutputArrivesOnTwoPipesThatEndWithTheChild) {
    const auto read_all = [](int fd) {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    };
    auto r = platform::spawn_process(
        {.argv = {"/bin/sh", "-c", "echo saida; echo erro >&2; ls /proc/self/fd | wc -l >&2"}, .capture_output = true});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_GE(r.stdout_fd, 0);
    ASSERT_GE(r.stderr_fd, 0);
    EXPECT_EQ(read_all(r.stdout_fd), "saida\n");
    // Only 0, 1, 2 and the listing's own descriptor: no pipe end of ours crossed over.
    EXPECT_EQ(read_all(r.stderr_fd), "erro\n4\n");
    EXPECT_TRUE(r.process.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(r.process.exit_code(), 0);
}
