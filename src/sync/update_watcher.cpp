/*
 * Applies an unpacked release to an install folder once the old process has ended. Four text
 * values become arguments, the wait comes first, then the runtime folder is swapped by renames,
 * loose files and the executable are copied, and the installed executable is started. The old
 * runtime sits under a backup name until the new executable has been copied, which is the point of
 * no return. Pauses and try counts come from one timings value handed down through the calls, and
 * failures travel up as false or a failed result.
 */
#include "sync/update_watcher.hpp"

#include <charconv>
#include <system_error>
#include <thread>

#include "core/logging_config.hpp"
#include "core/platform/process.hpp"
#include "core/text/text_utils.hpp"
#include "sync/install.hpp"

namespace install {

namespace {

auto log() { return logging_config::get_logger("update"); }

// The whole trimmed text must be a number: "123" gives 123, while "", "12x" and "+5" give 0. "-5"
// parses as -5, which the wait treats like 0.
std::int64_t parse_pid(const std::string& text) {
    const std::string t = text::trim(text);
    std::int64_t pid = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (ec != std::errc() || end != t.data() + t.size()) return 0;
    return pid;
}

// The name is joined to both folders, so a separator, a drive colon or ".." would let it point
// outside them.
bool is_plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:") == std::string::npos;
}

std::string lower_path(const fs::path& p) { return text::lower(p.lexically_normal().string()); }

// Puts the old runtime back: the installed "_internal" removed, the backup moved back.
void restore_runtime(const fs::path& installed, const fs::path& backup, const WatcherTimings& t) {
    // The target must be cleared first, for a half-moved or refused runtime may be there. Without
    // a backup (nothing was installed before) the folder just stays absent.
    _rmtree_retry(installed, t);
    std::error_code ec;
    if (fs::exists(backup, ec)) _move_retry(backup, installed, t);
}

}  // namespace

std::optional<WatcherArgs> parse_watcher_args(const std::vector<std::string>& values) {
    if (values.size() < 4 || !is_plain_file_name(values[1])) return std::nullopt;
    if (text::trim(values[0]).empty() || text::trim(values[2]).empty()) return std::nullopt;
    return WatcherArgs{fs::path(values[0]), values[1], fs::path(values[2]), parse_pid(values[3])};
}

std::vector<std::string> watcher_arguments(const WatcherArgs& args) {
    return {kWatcherSwitch, args.install_dir.string(), args.exe_name, args.new_dir.string(),
            std::to_string(args.old_pid)};
}

// The first check comes before any sleep, so a process already gone costs no wait. With the
// defaults it asks about 90 times (45 s at 500 ms); the steady clock keeps a change of the system
// time from altering the limit.
bool _wait_app_gone(std::int64_t pid, const WatcherTimings& t) {
    if (pid <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + t.wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!platform::process_alive(pid)) return true;
        std::this_thread::sleep_for(t.wait_interval);
    }
    return !platform::process_alive(pid);
}

// The folder's absence decides, not the error code, so a folder that never existed succeeds on the
// first try. The link itself is examined, so a dangling link still counts as present.
bool _rmtree_retry(const fs::path& folder, const WatcherTimings& t) {
    std::error_code ec;
    for (int i = 0; i < t.rmtree_tries; ++i) {
        if (i > 0) std::this_thread::sleep_for(t.rmtree_pause);
        fs::remove_all(folder, ec);
        if (!fs::exists(fs::symlink_status(folder, ec))) return true;
    }
    return !fs::exists(fs::symlink_status(folder, ec));
}

OpResult _move_retry(const fs::path& source, const fs::path& destination, const WatcherTimings& t) {
    std::error_code ec;
    for (int i = 0; i < t.move_tries; ++i) {
        if (i > 0) std::this_thread::sleep_for(t.move_pause);
        std::error_code ignored;
        // A rename does not replace a folder that has contents, so the target is cleared again
        // before each try.
        if (fs::is_directory(fs::symlink_status(destination, ignored))) fs::remove_all(destination, ignored);
        fs::rename(source, destination, ec);
        if (!ec) return OpResult::success();
    }
    const std::string message =
        "Falha ao mover " + source.string() + " -> " + destination.string() + ": " + ec.message();
    log()->warn("{}", message);
    return OpResult::failure(message);
}

OpResult _copy_file_retry(const fs::path& source, const fs::path& destination, const WatcherTimings& t) {
    OpResult last = OpResult::failure("nenhuma tentativa");
    for (int i = 0; i < t.copy_tries; ++i) {
        if (i > 0) std::this_thread::sleep_for(t.copy_pause);
        // The last failure is kept for the final message; with zero tries it remains "nenhuma
        // tentativa".
        last = copy_file_keeping_times(source, destination);
        if (last.ok) return last;
    }
    const std::string message =
        "Falha ao copiar " + source.string() + " -> " + destination.string() + ": " + last.message;
    log()->warn("{}", message);
    return OpResult::failure(message);
}

void _copy_sidecar_files(const fs::path& new_dir, const fs::path& install_dir, const std::string& exe_name,
                         const WatcherTimings& t) {
    std::error_code ec;
    fs::directory_iterator it(new_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& source = it->path();
        const std::string name = source.filename().string();
        try {
            // Regular files only: folders are the installed program's data, and
            // a link could name a file anywhere.
            std::error_code st;
            if (!fs::is_regular_file(it->symlink_status(st))) continue;
            if (text::lower(name) == text::lower(exe_name) || name == kRuntimeFolder) continue;
            const fs::path destination = install_dir / name;
            // When both folders are the same, the file would be copied onto itself. Names are
            // compared in lower case, as "App" and "app" may be one folder.
            if (lower_path(source) == lower_path(destination)) continue;
            if (OpResult r = _copy_file_retry(source, destination, t); !r.ok)
                log()->warn("Falha ao copiar arquivo lateral {}: {}", name, r.message);
        } catch (const std::exception& e) {
            log()->warn("Falha ao copiar arquivo lateral {}: {}", name, e.what());
        }
    }
    if (ec) log()->warn("Falha ao copiar arquivos laterais: {}", ec.message());
}

bool _swap_onedir(const fs::path& install_dir, const std::string& exe_name, const fs::path& new_dir,
                  const WatcherTimings& t) {
    const fs::path installed = install_dir / kRuntimeFolder;
    const fs::path backup = install_dir / kRuntimeBackup;
    const fs::path fresh = new_dir / kRuntimeFolder;
    std::error_code ec;
    // A backup left by an earlier run would block the rename below, so it goes before anything
    // else is touched.
    _rmtree_retry(backup, t);
    if (!fs::is_directory(fresh, ec)) {
        log()->warn("Pacote novo sem _internal; atualização abortada.");
        return false;
    }
    if (fs::exists(installed, ec)) {
        // A rename inside the same folder copies no data. If it is refused, the old runtime still
        // has its own name and nothing needs restoring.
        fs::rename(installed, backup, ec);
        if (ec) {
            log()->warn("Nao foi possivel renomear _internal atual ({}); atualização abortada.", ec.message());
            return false;
        }
    }
    if (!_move_retry(fresh, installed, t).ok) {
        log()->warn("Falha ao mover _internal novo; restaurando versao antiga.");
        restore_runtime(installed, backup, t);
        return false;
    }
    // The check runs on the moved folder while the backup still exists, so a refused runtime can
    // be exchanged for the old one.
    if (!_bundle_has_qt_runtime(installed)) {
        log()->warn("{}", kRuntimeRefused);
        restore_runtime(installed, backup, t);
        return false;
    }
    _copy_sidecar_files(new_dir, install_dir, exe_name, t);
    if (!_copy_file_retry(new_dir / exe_name, install_dir / exe_name, t).ok) {
        log()->warn("Falha ao copiar exe novo; restaurando versao antiga.");
        restore_runtime(installed, backup, t);
        return false;
    }
    // The new version is in place from here on. Leftover folders that resist removal do not turn
    // the result into a failure.
    _rmtree_retry(backup, t);
    _rmtree_retry(new_dir, t);
    return true;
}

bool run_watcher_work(const WatcherArgs& args, const WatcherTimings& t) {
    try {
        if (!_wait_app_gone(args.old_pid, t)) {
            log()->warn("O programa antigo (pid {}) ainda está em execução; atualização abortada.", args.old_pid);
            return false;
        }
        return _swap_onedir(args.install_dir, args.exe_name, args.new_dir, t);
    } catch (const std::exception& e) {
        log()->warn("Falha inesperada na atualização: {}", e.what());
        return false;
    } catch (...) {
        return false;
    }
}

int run_update_watcher(const std::vector<std::string>& values, const ProgressRunner& progress,
                       const WatcherTimings& t) {
    const auto args = parse_watcher_args(values);
    if (!args) return 1;
    const WatcherArgs a = *args;
    // The arguments and timings are captured by value, so the work stays valid on whatever thread
    // the progress runner uses.
    auto work = [a, t] { return run_watcher_work(a, t); };
    bool applied = false;
    try {
        applied = progress ? progress(work) : work();
    } catch (...) {
        applied = false;
    }
    // The installed program starts again in every outcome.
    const fs::path exe = a.install_dir / a.exe_name;
    std::error_code ec;
    // This runs after a failed or throwing update too, so the user is not left without the program
    // as long as its executable is there.
    if (fs::is_regular_file(exe, ec)) {
        auto started = platform::spawn_process({.argv = {exe.string()}, .working_dir = a.install_dir});
        if (!started.ok) log()->warn("Falha ao iniciar {}: {}", exe.string(), started.error);
    }
    return applied ? 0 : 1;
}

}  // namespace install
