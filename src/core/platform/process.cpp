/*
 * Starts child processes and follows them to their end. spawn_process fills a State with the new
 * pid (and the handle on Windows) and places it in the returned ChildProcess, whose methods all
 * work on that State. Nothing watches a child in the background: its end is noticed only when a
 * method calls poll_ended, which records the outcome for later calls. That check and any signal
 * happen under the State's mutex, so one thread cannot reap the child while another is about to
 * signal it. process_alive stands apart and judges an arbitrary pid without a State.
 */
#include "core/platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace platform {

namespace fs = std::filesystem;

struct ChildProcess::State {
    std::mutex mutex;
    std::int64_t pid = 0;
    // Goes from false to true once and never back; from then on no method signals or waits on the
    // pid.
    bool ended = false;
    // Stays empty while the child runs, and also after its end when the status could not be
    // collected.
    std::optional<int> exit_code;
#ifdef _WIN32
    HANDLE handle = nullptr;
#endif
};

namespace {

using State = ChildProcess::State;

#ifndef _WIN32
// Reaps the child when it has ended (under the state's lock). Once reaped its
// pid may be given to another process, so nothing signals it after that.
bool poll_ended(State& s) {
    if (s.ended) return true;
    int status = 0;
    // WNOHANG returns at once: 0 means still running, the pid means reaped just now, and -1 means
    // there is no such child to wait for.
    const pid_t r = ::waitpid(static_cast<pid_t>(s.pid), &status, WNOHANG);
    if (r == 0) return false;
    s.ended = true;
    if (r != static_cast<pid_t>(s.pid)) return true;  // reaped elsewhere: its pid is no longer ours
    // A child that calls exit(3) gives 3; one ended by a signal has no exit code and gives -1.
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The group may still hold children of the child: they go with it.
    ::kill(-static_cast<pid_t>(s.pid), SIGKILL);
    return true;
}

void signal_group(State& s, int sig) {
    // The caller holds the mutex. A child not yet reaped keeps its pid reserved, even as a zombie,
    // so the signals below cannot hit an unrelated process.
    if (poll_ended(s)) return;
    // The child leads its own group; the pid itself in case it left the group.
    ::kill(-static_cast<pid_t>(s.pid), sig);
    ::kill(static_cast<pid_t>(s.pid), sig);
}

// "NAME=value" entries of this process's environment with `over` laid over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& over) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        // Overridden names are skipped here and appended below, so the child does not see an old
        // and a new value of the same name.
        if (over.count(std::string(*e, static_cast<std::size_t>(eq - *e)))) continue;
        out.emplace_back(*e);
    }
    for (const auto& [k, v] : over) out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    // These pointers lead into the strings themselves: the vector must stay alive and unchanged
    // until the spawn is done. The closing null marks the end of argv and envp.
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}
#else
bool poll_ended(State& s) {
    if (s.ended) return true;
    // A timeout of 0 only asks whether the process has ended, without waiting.
    if (!s.handle || WaitForSingleObject(s.handle, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(s.handle, &code);
    s.exit_code = static_cast<int>(code);
    s.ended = true;
    return true;
}

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call measures and the second fills. With an explicit length no terminating zero is
    // counted, so n is the exact size.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::wstring quote_arg(const std::wstring& a) {
    // An empty argument still needs its quotes, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Windows programs take backslashes literally unless a quote follows them, so each run is
        // counted first and written according to what comes next.
        std::size_t slashes = 0;
        while (i < a.size() && a[i] == L'\\') ++slashes, ++i;
        if (i == a.size()) {
            // The closing quote follows, so the run is doubled: `C:\my dir\` becomes `"C:\my
            // dir\\"`. A single one would escape that quote.
            out.append(slashes * 2, L'\\');
            break;
        }
        // Doubled, plus one to escape the quote: one backslash and a quote become three
        // backslashes and the quote.
        if (a[i] == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        out.push_back(a[i]);
    }
    return out + L"\"";
}
#endif

}  // namespace

// Needs no lock because the pid is set before the State is handed out and does not change later.
// It is still returned after the child has ended.
std::int64_t ChildProcess::pid() const { return state_ ? state_->pid : 0; }

bool ChildProcess::alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    // Not a pure query: on POSIX systems this is also what reaps an ended child.
    return !poll_ended(*state_);
}

std::optional<int> ChildProcess::exit_code() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    poll_ended(*state_);
    return state_->exit_code;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) const {
    if (!state_) return true;
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Asked before the deadline is checked, so a limit of 0 still gets one look. The mutex is
        // held only inside alive, leaving other threads free to signal during the pause.
        if (!alive()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::terminate() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
#ifdef _WIN32
    // A Windows console child has no polite request a windowless parent can
    // send; the tree is ended by taskkill in the callers that need it.
    if (!poll_ended(*state_)) TerminateProcess(state_->handle, 1);
#else
    signal_group(*state_, SIGTERM);
#endif
}

void ChildProcess::kill() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
#ifdef _WIN32
    if (!poll_ended(*state_)) TerminateProcess(state_->handle, 1);
#else
    signal_group(*state_, SIGKILL);
#endif
}

// True means the child ended within `grace` or there was none. False means force was used, even if
// the child is gone by then; with a grace of 2 s the call can take about 7 s.
bool ChildProcess::stop(std::chrono::milliseconds grace) const {
    if (!state_) return true;
    terminate();
    if (wait_for(grace)) return true;
    kill();
    // Gives the killed child time to end and be reaped; the limit keeps a stuck one from blocking
    // the caller for good.
    wait_for(std::chrono::seconds(5));
    return false;
}

SpawnResult spawn_process(const SpawnOptions& options) {
    SpawnResult out;
    if (options.argv.empty() || options.argv.front().empty()) {
        out.error = "comando vazio";
        return out;
    }
#ifndef _WIN32
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both ends are close-on-exec here: only the child's copies on 1 and 2 stay open.
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    const auto close_pipes = [&] {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
    };
    if (options.capture_output) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
            // Read before close_pipes, which may overwrite errno. The initial -1 values let it
            // skip a pipe that was not opened.
            out.error = std::strerror(errno);
            close_pipes();
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return out;
        }
        // File actions run in the order they are added, so these copies must come before the
        // closing of everything from 3 up, which takes the original pipe ends away.
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Nothing else of this process crosses over: a listener or a lock file
    // held by a child would outlive the desktop.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string dir = options.working_dir.string();
    // The change of folder comes before the program is started, so a relative argv[0] is resolved
    // from this folder. PATH is not searched.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    // A child inherits blocked and ignored signals; without this reset a SIGTERM from terminate
    // might never act. SIGKILL and SIGSTOP are left out because their handling cannot be changed.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group numbered like the child's pid, which is what the kill calls on the
    // negative pid rely on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        out.error = std::strerror(rc);
        close_pipes();
        return out;
    }
    // This process must drop its write ends, or a reader would never see the end of the output
    // while they stay open.
    if (options.capture_output) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out.stdout_fd = out_pipe[0];
        out.stderr_fd = err_pipe[0];
    }
    out.process.state_ = std::make_shared<ChildProcess::State>();
    out.process.state_->pid = pid;
    out.ok = true;
    return out;
#else
    std::wstring cmd;
    for (const auto& a : options.argv) {
        if (!cmd.empty()) cmd += L' ';
        cmd += quote_arg(widen(a));
    }
    std::wstring block;
    {
        std::map<std::wstring, std::wstring> merged;
        if (wchar_t* env = GetEnvironmentStringsW()) {
            for (wchar_t* e = env; *e; e += wcslen(e) + 1) {
                std::wstring entry(e);
                // Windows keeps per-drive folders in entries such as "=C:=C:\dir"; searching from
                // index 1 takes "=C:" as the name instead of an empty one.
                auto eq = entry.find(L'=', 1);
                if (eq != std::wstring::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
            FreeEnvironmentStringsW(env);
        }
        // Applied after the inherited values, so the caller's win.
        for (const auto& [k, v] : options.env) merged[widen(k)] = widen(v);
        for (const auto& [k, v] : merged) block += k + L"=" + v + L'\0';
        // Each entry ends in a zero and one more ends the block: A=1 and B=2 give "A=1\0B=2\0\0".
        block += L'\0';
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    const std::wstring wdir = options.working_dir.wstring();
    // The command line is passed as cmd.data() because CreateProcessW may write into it. FALSE
    // keeps this process's handles from being inherited.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
        out.error = "CreateProcess falhou: " + std::to_string(GetLastError());
        return out;
    }
    CloseHandle(pi.hThread);
    out.process.state_ = std::make_shared<ChildProcess::State>();
    out.process.state_->pid = pi.dwProcessId;
    out.process.state_->handle = pi.hProcess;
    out.ok = true;
    return out;
#endif
}

fs::path own_executable() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n));
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

bool process_alive(std::int64_t pid) {
    // Zero and negative values would address process groups in kill, and larger ones would be cut
    // short by the cast to pid_t.
    if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return false;
#ifdef _WIN32
    // The process object answers directly, without a console child such as
    // tasklist; a process we may not open still exists.
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Windows reports an invalid parameter when no process has this pid; another error, such as
    // denied access, means there is one.
    if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
#else
    // Only ESRCH proves absence: a refusal for lack of permission still means the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // Signal 0 also reaches a zombie; the process table tells it apart.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // Where the process table cannot be read, the answer from kill stands.
    if (!in || !std::getline(in, stat)) return true;
    // The program's name sits in parentheses and may itself contain ')' or blanks, so the last one
    // counts: in "42 (a) b) S 1" the state is two places after it, 'S'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
#endif
}

}  // namespace platform
