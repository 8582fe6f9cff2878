#pragma once
// Self-install of the packaged desktop: a one-folder package ("Tavernil.exe",
// its runtime folder "_internal" and loose sidecar files) started from
// anywhere copies itself into the per-user folder, makes its shortcuts and
// hands over to the installed copy. The installed folder also holds the paired
// company file and the program's data, so nothing already there is removed.
//
// The runtime check and the watcher's argument contract are shared with the
// update watcher (sync/update_watcher.hpp) and the update download.

#include <filesystem>
#include <string>
#include <vector>

#include "core/op_result.hpp"

namespace install {

namespace fs = std::filesystem;

inline constexpr const char* kFolderName = "Tavernil";
inline constexpr const char* kExeName = "Tavernil.exe";
inline constexpr const char* kShortcutName = "QUELMARO";
inline constexpr const char* kRuntimeFolder = "_internal";
inline constexpr const char* kRuntimeBackup = "_internal.old";
// Logged and answered when a runtime would not start the program.
inline constexpr const char* kRuntimeRefused = "Pacote novo sem plugins do Qt; restaurando versao antiga.";

struct InstallPaths {
    fs::path target_dir;   // "Tavernil" in LOCALAPPDATA, else in the home folder
    fs::path target_exe;   // target_dir / "Tavernil.exe"
    fs::path staging_dir;  // "Tavernil.new_internal" beside target_dir
    fs::path backup_dir;   // target_dir / "_internal.old"
};
InstallPaths install_paths();

// Packaged Windows executable only: copies the package into the per-user
// folder and starts that copy (true: the caller ends at once with code 0), or,
// when it already is the installed copy or anything fails, refreshes the
// shortcuts and answers false. Never throws.
bool ensure_installed();

// Whether a runtime folder can start the program: it holds a folder
// "platforms" (any letter case) with at least one file in it (the Qt platform
// plugins, without which the program stops at start).
bool _bundle_has_qt_runtime(const fs::path& runtime);

// Copies every entry of `source` other than "_internal" into `target`: folders
// merge (files of the same name are replaced, others stay), files replace the
// file of the same name; copies keep their times. Links are not followed.
OpResult _merge_copy(const fs::path& source, const fs::path& target);

// Copies one file over `target` in one replacement, keeping its times; a new
// file also gets the source's permissions (an executable stays executable).
OpResult copy_file_keeping_times(const fs::path& source, const fs::path& target);

// Puts the staged runtime in place as target_dir/"_internal", keeping the old
// one as "_internal.old" until the new one passed the check; every failure
// leaves a working "_internal" (the old one put back).
OpResult _swap_internal(const fs::path& staging, const fs::path& target_dir);

// The copy of the package folder `source` into `paths`: the loose entries,
// then (when the package has one) the checked runtime through the staging
// folder and _swap_internal.
OpResult _install_package(const fs::path& source, const InstallPaths& paths);

// The PowerShell text that saves "QUELMARO.lnk" on the Desktop and in the
// Start-menu Programs folder. The executable's path is not in the text: the
// script reads it from QZV_SHORTCUT_TARGET.
std::string _shortcuts_script();
// Runs that script for `executable` (Windows only; 30 s). True when PowerShell
// ran, whatever it reported.
bool _create_shortcuts(const fs::path& executable);

}  // namespace install
