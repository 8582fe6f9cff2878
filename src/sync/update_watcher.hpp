#pragma once
// The update watcher: the new release's own executable, started from its
// unpacked package folder with "--qzv-update-watcher", waits for the old
// program to end, swaps the new runtime "_internal" and executable into the
// install folder (the old ones put back on any failure), copies the loose
// sidecar files and starts the installed program again, updated or not.
//
//     tavernil --qzv-update-watcher <install folder> <exe name> <new package folder> <old pid>
//
// Without a window here: the progress window is handed in by the caller
// (ui/cloud_link/update_watcher_window.hpp) and runs the work on its worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/op_result.hpp"

namespace install {

namespace fs = std::filesystem;

inline constexpr const char* kWatcherSwitch = "--qzv-update-watcher";

// The four values after the switch.
struct WatcherArgs {
    fs::path install_dir;
    std::string exe_name;
    fs::path new_dir;
    std::int64_t old_pid = 0;  // 0 or less: no process to wait for
};

// The values after the switch; nothing with fewer than four, an empty folder,
// or an executable name that is not a single file name. A pid that is not a number counts as 0.
std::optional<WatcherArgs> parse_watcher_args(const std::vector<std::string>& values);
// The watcher's whole command line after its executable: the switch and the four values.
std::vector<std::string> watcher_arguments(const WatcherArgs& args);

// How long the watcher waits and retries; tests scale them down.
struct WatcherTimings {
    std::chrono::milliseconds wait_limit{45000};
    std::chrono::milliseconds wait_interval{500};
    int rmtree_tries = 10;
    std::chrono::milliseconds rmtree_pause{500};
    int move_tries = 20;
    std::chrono::milliseconds move_pause{1000};
    int copy_tries = 20;
    std::chrono::milliseconds copy_pause{1000};
};

// True once the process has ended (asked every interval until the limit, then
// once more); an id of 0 or less is gone at once.
bool _wait_app_gone(std::int64_t pid, const WatcherTimings& t = {});
// Removes a folder, retrying; true when it no longer exists.
bool _rmtree_retry(const fs::path& folder, const WatcherTimings& t = {});
// Renames a folder over `destination` (an existing one removed first), retrying.
OpResult _move_retry(const fs::path& source, const fs::path& destination, const WatcherTimings& t = {});
// Copies a file keeping its times, retrying.
OpResult _copy_file_retry(const fs::path& source, const fs::path& destination, const WatcherTimings& t = {});
// The top-level regular files of the new package other than the executable,
// each over the installed file of the same name; failures are only logged.
void _copy_sidecar_files(const fs::path& new_dir, const fs::path& install_dir, const std::string& exe_name,
                         const WatcherTimings& t = {});
// The swap; false (with the old runtime and executable in place) on any failure.
bool _swap_onedir(const fs::path& install_dir, const std::string& exe_name, const fs::path& new_dir,
                  const WatcherTimings& t = {});

// The watcher's work: wait for the old process, then swap. Never throws.
bool run_watcher_work(const WatcherArgs& args, const WatcherTimings& t = {});

// Shows progress while `work` runs and answers its outcome.
using ProgressRunner = std::function<bool(const std::function<bool()>& work)>;

// The watcher: with fewer than four values 1 at once (no window, nothing
// changed); otherwise the work under `progress` (run directly when empty),
// then the installed executable started when it exists, whatever the outcome;
// 0 when the update was applied, 1 otherwise.
int run_update_watcher(const std::vector<std::string>& values, const ProgressRunner& progress = {},
                       const WatcherTimings& t = {});

}  // namespace install
