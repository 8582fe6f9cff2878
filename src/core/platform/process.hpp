#pragma once
// Child processes of the desktop (channel servers, tunnel clients, upload
// workers): each started in a process group of its own, so that stopping it
// also stops whatever it started in turn, and no grandchild keeps a port or a
// file after the desktop closed.
//
//     auto child = platform::spawn_process({.argv = {exe, "--server-only"}, .env = {{"PORT", "8001"}}});
//     if (!child.ok) log(child.error);
//     ...
//     child.process.stop(std::chrono::seconds(2));  // terminate, wait, then kill
//
// The child gets a copy of this process's environment with `env` laid over it,
// its standard input, output and errors on the null device, and none of this
// process's other open files (a listening socket of the desktop's own server
// must never outlive the desktop in a child). Nothing here writes this
// process's environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
    std::vector<std::string> argv;             // argv[0] is the executable's path
    std::map<std::string, std::string> env{};  // set in the child over the inherited environment
    std::filesystem::path working_dir{};       // "" keeps this process's folder
    // Standard output and errors go to two pipes the caller reads (and closes)
    // in place of the null device.
    bool capture_output = false;
};

struct SpawnResult;

// A started child, shared by its copies (a table of channels may hold it while
// a stopping thread holds another copy). An empty handle is no process.
class ChildProcess {
public:
    ChildProcess() = default;

    bool valid() const { return state_ != nullptr; }
    std::int64_t pid() const;
    // Whether the child still runs (an exited child is reaped here once).
    bool alive() const;
    // The exit code once the child ended by itself (-1 for a signal).
    std::optional<int> exit_code() const;
    // Waits up to `limit` for the child to end; true when it has ended.
    bool wait_for(std::chrono::milliseconds limit) const;
    // Asks the whole process group to end (SIGTERM; on Windows the child is ended).
    void terminate() const;
    // Ends the whole process group at once (SIGKILL).
    void kill() const;
    // terminate, wait up to `grace`, then kill what is left; returns when the
    // child has ended. True when it ended within the grace.
    bool stop(std::chrono::milliseconds grace) const;

    struct State;

private:
    friend SpawnResult spawn_process(const SpawnOptions& options);
    std::shared_ptr<State> state_;
};

struct SpawnResult {
    bool ok = false;
    ChildProcess process;
    std::string error;  // why it did not start
    // With capture_output: the read ends of the child's standard output and
    // errors, owned by the caller (-1 otherwise; not built on Windows yet).
    int stdout_fd = -1;
    int stderr_fd = -1;
};

SpawnResult spawn_process(const SpawnOptions& options);

// The running program's own executable.
std::filesystem::path own_executable();

// Whether a process of that id still runs (any process, not only a child of
// this one). An id of 0 or less is no process: a signal to 0 or -1 would reach
// this process's own group. Off Windows an ended process not yet reaped by its
// parent (a zombie) does not count. A failure to ask counts as running.
bool process_alive(std::int64_t pid);

}  // namespace platform
