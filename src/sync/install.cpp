/*
 * Brings a package started from some other folder into the per-user folder and launches that copy.
 * ensure_installed drives it: install_paths gives the locations, _install_package merges the loose
 * entries and stages the runtime folder, and _swap_internal exchanges the runtimes by renames it
 * can undo. Failures come back as OpResult; ensure_installed turns them into a log line and false,
 * so the running program carries on. The steps share no state but the folders on disk, which makes
 * their order matter: check, stage, swap, then shortcuts and launch.
 */
#include "sync/install.hpp"

#include <chrono>
#include <system_error>

#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"

namespace install {

namespace {

auto log() { return logging_config::get_logger("install"); }

bool same_name(const fs::path& a, const std::string& b) { return text::lower(a.filename().string()) == text::lower(b); }

// Paths compared the way Windows does: absolute, normalised, any case.
bool same_path(const fs::path& a, const fs::path& b) {
    // Works on the text of the path, so links are not resolved: "C:\Apps\x\..\Tavernil.exe"
    // becomes "c:/apps/tavernil.exe". A path that cannot be made absolute is compared as given.
    auto norm = [](const fs::path& p) {
        std::error_code ec;
        fs::path abs = fs::absolute(p, ec);
        if (ec) abs = p;
        std::string s = abs.lexically_normal().string();
        for (char& c : s)
            if (c == '\\') c = '/';
        return text::lower(s);
    };
    return norm(a) == norm(b);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Judged by whether the path is gone afterwards, not by remove_all's own error, so a folder that
// never existed counts as removed.
bool remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return !fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

InstallPaths install_paths() {
    const std::string local = platform::get_env("LOCALAPPDATA").value_or("");
    const fs::path base = local.empty() ? platform::home_dir() : fs::path(local);
    InstallPaths p;
    p.target_dir = base / kFolderName;
    p.target_exe = p.target_dir / kExeName;
    // Staging shares its base with target_dir because _swap_internal moves it by rename, which
    // cannot carry a folder to another volume.
    p.staging_dir = base / (std::string(kFolderName) + ".new_internal");
    p.backup_dir = p.target_dir / kRuntimeBackup;
    return p;
}

bool _bundle_has_qt_runtime(const fs::path& runtime) {
    std::error_code ec;
    if (!fs::is_directory(runtime, ec)) return false;
    for (fs::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || text::lower(it->path().filename().string()) != "platforms") continue;
        // An error code of its own: a "platforms" folder that cannot be listed must not end the
        // outer scan, which stops as soon as ec is set.
        std::error_code inner;
        for (fs::directory_iterator f(it->path(), inner); !inner && f != end; f.increment(inner))
            if (f->is_regular_file(inner)) return true;
    }
    return false;
}

OpResult copy_file_keeping_times(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // Asked before the copy, since afterwards the target exists either way. Failing to set the
    // permissions does not fail the copy.
    const bool existed = fs::exists(target, ec);
    OpResult r = files::copy_atomic(source, target, true);
    if (r.ok && !existed) fs::permissions(target, fs::status(source, ec).permissions(), ec);
    return r;
}

namespace {

// The recursive half of the merge: every regular file and folder of `source`
// into `target`, skipping the names in `skip` at this level only.
OpResult merge_tree(const fs::path& source, const fs::path& target, const std::vector<std::string>& skip) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return OpResult::failure("não foi possível criar " + target.string() + ": " + error_text(ec));
    for (fs::directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& from = it->path();
        bool skipped = false;
        for (const auto& s : skip) skipped = skipped || same_name(from, s);
        if (skipped) continue;
        // symlink_status looks at the link itself, so a link is neither folder nor regular file
        // here and is passed over.
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st)) {
            // The empty skip list lets a deeper folder that happens to be called "_internal" be
            // copied like any other.
            if (OpResult r = merge_tree(from, target / from.filename(), {}); !r.ok) return r;
        } else if (fs::is_regular_file(st)) {
            if (OpResult r = copy_file_keeping_times(from, target / from.filename()); !r.ok) return r;
        }
    }
    // A failed open or increment turns the iterator into the end iterator with ec set, so this
    // test tells a broken listing from a finished one.
    if (ec) return OpResult::failure("não foi possível listar " + source.string() + ": " + error_text(ec));
    return OpResult::success();
}

}  // namespace

OpResult _merge_copy(const fs::path& source, const fs::path& target) {
    return merge_tree(source, target, {kRuntimeFolder});
}

OpResult _swap_internal(const fs::path& staging, const fs::path& target_dir) {
    const fs::path current = target_dir / kRuntimeFolder;
    const fs::path old = target_dir / kRuntimeBackup;
    std::error_code ec;
    // A backup left by an interrupted run would block the rename below, which cannot replace a
    // folder that has files in it.
    remove_tree(old);
    if (fs::exists(current, ec)) {
        fs::rename(current, old, ec);
        if (ec) {
            remove_tree(old);
            return OpResult::failure("Não foi possível renomear _internal atual (" + error_text(ec) + ").");
        }
    }
    // Acts only when the backup exists and "_internal" does not, so it can be called after any
    // failed step without overwriting a runtime.
    auto put_old_back = [&] {
        std::error_code e;
        if (fs::exists(old, e) && !fs::exists(current, e)) fs::rename(old, current, e);
    };
    fs::rename(staging, current, ec);
    if (ec) {
        const std::string why = error_text(ec);
        put_old_back();
        return OpResult::failure("Falha ao mover _internal novo (" + why + ").");
    }
    if (!_bundle_has_qt_runtime(current)) {
        // The refused runtime has to go first: put_old_back does nothing while "_internal" exists.
        remove_tree(current);
        put_old_back();
        return OpResult::failure(kRuntimeRefused);
    }
    remove_tree(old);
    return OpResult::success();
}

OpResult _install_package(const fs::path& source, const InstallPaths& paths) {
    if (OpResult r = _merge_copy(source, paths.target_dir); !r.ok) return r;
    std::error_code ec;
    const fs::path runtime = source / kRuntimeFolder;
    // A package without a runtime folder is complete once its loose entries are copied; the
    // installed runtime stays as it is.
    if (!fs::exists(runtime, ec)) return OpResult::success();
    // Refused before anything of the installed runtime is touched.
    if (!_bundle_has_qt_runtime(runtime)) return OpResult::failure(kRuntimeRefused);
    // merge_tree keeps files it finds in the target, so leftovers of an earlier attempt would
    // otherwise end up in the new runtime.
    if (!remove_tree(paths.staging_dir))
        return OpResult::failure("Não foi possível remover " + paths.staging_dir.string());
    if (OpResult r = merge_tree(runtime, paths.staging_dir, {}); !r.ok) return r;
    return _swap_internal(paths.staging_dir, paths.target_dir);
}

// With the path taken from the environment, quotes or dollar signs in it need no escaping.
// SilentlyContinue lets the second folder have its turn when saving in the first one fails.
std::string _shortcuts_script() {
    // Every folder that exists gets its own shortcut; an old one is overwritten.
    return "$ErrorActionPreference = 'SilentlyContinue'\n"
           "$target = $env:QZV_SHORTCUT_TARGET\n"
           "$dir = Split-Path -Parent $target\n"
           "$shell = New-Object -ComObject WScript.Shell\n"
           "foreach ($folder in @([Environment]::GetFolderPath('Desktop'), "
           "[Environment]::GetFolderPath('Programs'))) {\n"
           "  if ($folder -and (Test-Path -LiteralPath $folder)) {\n"
           "    $lnk = $shell.CreateShortcut((Join-Path $folder '" +
           std::string(kShortcutName) +
           ".lnk'))\n"
           "    $lnk.TargetPath = $target\n"
           "    $lnk.WorkingDirectory = $dir\n"
           "    $lnk.IconLocation = $target + ',0'\n"
           "    $lnk.Save()\n"
           "  }\n"
           "}\n";
}

bool _create_shortcuts(const fs::path& executable) {
    if (!platform::is_windows()) return false;
    auto started = platform::spawn_process({.argv = {"powershell.exe", "-NoProfile", "-NonInteractive",
                                                     "-ExecutionPolicy", "Bypass", "-Command", _shortcuts_script()},
                                            .env = {{"QZV_SHORTCUT_TARGET", executable.string()}}});
    if (!started.ok) return false;
    // Blocks the caller for up to 30 s; a PowerShell still running then is killed rather than left
    // behind.
    if (started.process.wait_for(std::chrono::seconds(30))) return true;
    started.process.kill();
    return false;
}

bool ensure_installed() {
    try {
        if (!platform::is_windows()) return false;
        const fs::path exe = platform::own_executable();
        // Only the shipped program installs itself, never a developer's build.
        if (!same_name(exe, kExeName)) return false;
        const InstallPaths paths = install_paths();
        // The installed copy stops here. Without this test it would copy itself onto itself and
        // start itself again at each launch.
        if (same_path(exe, paths.target_exe)) {
            _create_shortcuts(paths.target_exe);
            return false;
        }
        if (OpResult r = _install_package(exe.parent_path(), paths); !r.ok) {
            log()->warn("Falha na auto-instalação: {}", r.message);
            // The installed copy may be incomplete, so the shortcuts point at the executable that
            // is running now.
            _create_shortcuts(exe);
            return false;
        }
        _create_shortcuts(paths.target_exe);
        auto started = platform::spawn_process({.argv = {paths.target_exe.string()}, .working_dir = paths.target_dir});
        if (!started.ok) log()->warn("Falha ao iniciar a cópia instalada: {}", started.error);
        // False when the launch failed, so the caller keeps this process running instead of ending
        // with nothing on screen.
        return started.ok;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace install
