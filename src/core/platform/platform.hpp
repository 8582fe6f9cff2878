#pragma once
// The few calls into the operating system that differ between Windows and the
// rest. Off Windows the Windows-only steps do nothing; every folder decision of
// the program is made here once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

bool is_windows();

// Folder of the running executable (resolved through /proc/self/exe off Windows).
fs::path executable_dir();

// The per-user application-data folder, the place the program calls
// %LOCALAPPDATA%: the LOCALAPPDATA variable when it is set and not empty,
// else $XDG_DATA_HOME, else ~/.local/share.
fs::path local_app_data_dir();

// The per-user folder of the program: local_app_data_dir() / "Tavernil".
fs::path user_program_dir();

// The user's home folder ($HOME, else the password database, else the working folder).
fs::path home_dir();

// The per-user cache folder: $XDG_CACHE_HOME when it is an absolute path, else
// ~/.cache (LOCALAPPDATA on Windows).
fs::path user_cache_dir();

// The user's Desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
fs::path desktop_dir();

// Windows process DPI awareness (per-monitor, then system, then legacy). No-op elsewhere.
void enable_dpi_awareness();

// The Tcl/Tk data folders of a packaged Windows build. Tk is not used here, so
// this only exists to keep the start-up order; it does nothing off Windows.
void configure_tk_runtime();

// Chooses a data folder among the candidates for one variable (see configure_tk_runtime):
// the current value when it names a folder, else the first candidate sub-folder of
// `base`, else the first sub-folder (ascending names) whose lower-cased name begins
// with a candidate. Empty when nothing fits.
std::optional<fs::path> pick_runtime_folder(const std::optional<std::string>& current,
                                            const fs::path& base,
                                            const std::vector<std::string>& candidates);

// Lowers the priority of this process below normal (background upload workers).
void lower_process_priority();

// Marks an existing file hidden and system (Windows only). Errors are ignored.
void hide_file(const fs::path& path);

// An exclusive lock shared by every process of this user: held on `path` (a
// small lock file, created when missing, owner-only) from construction until
// destruction. Throws std::runtime_error when the lock file cannot be opened.
class ExclusiveFileLock {
public:
    explicit ExclusiveFileLock(const fs::path& path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    void* handle_ = nullptr;  // Windows
    int fd_ = -1;             // elsewhere
};

// Environment helpers: the value, or nothing when unset. set_env and unset_env
// are safe while other threads read the environment (getenv included); the
// environment's own setenv and unsetenv are not, so the program writes through
// these only.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace platform
