/*
 * Starts a program with fork and execv, its output going to two files, and later collects the exit
 * code and the text. Files rather than pipes mean the child can't block on a full pipe while
 * nobody reads. run_process does the whole round in a temporary folder; start_process and
 * wait_process split it for a caller that works with the child while it runs.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_env.hpp"

namespace test_support {

namespace {

void exec_child(const std::string& exe, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and execv, so signals blocked in the parent would stay blocked
    // in the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
}

}  // namespace

Child start_process(const std::string& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& log_dir) {
    Child c;
    static int counter = 0;
    // The counter keeps the files of several children apart when they share one log folder.
    std::string stem = log_dir + "/proc" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    c.out_path = stem + ".out";
    c.err_path = stem + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        exec_child(exe, args, env);
    }
    c.pid = pid;
    return c;
}

// Call it once per child: it reaps the process, after which the pid no longer belongs to it. After
// a kill the second waitpid blocks until the child is gone, and the status then normally yields
// -1.
ProcessResult wait_process(const Child& child, int timeout_seconds) {
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    while (true) {
        pid_t w = ::waitpid(child.pid, &status, WNOHANG);
        if (w == child.pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(child.out_path);
    r.err = read_file(child.err_path);
    return r;
}

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int timeout_seconds) {
    auto dir = make_temp_dir("tavernil-proc-");
    auto c = start_process(exe, args, env, dir.string());
    auto r = wait_process(c, timeout_seconds);
    // The error code overload keeps a failed cleanup from throwing away a finished result.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

}  // namespace test_support
