/*
 * Gathers the system-dependent steps of the program: environment access, choice of folders,
 * start-up settings and a lock between processes. The folder functions build on one another, from
 * get_env through home_dir and local_app_data_dir to the program's own folder, and read the
 * environment afresh on each call, so a later set_env can change their answers. Off Windows,
 * environment writers take turns on one mutex while readers take no lock. Most folder lookups
 * prefer a fallback to an error, whereas the file lock throws when it cannot be had.
 */
#include "core/platform/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;
#endif

namespace platform {

bool is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

#ifndef _WIN32
namespace {

// The C library's setenv may move the environment array while another thread
// reads it (the web server writes PORT on its own thread while the UI thread,
// the save worker or libcurl call getenv): the reader then walks freed memory.
// Our writers therefore never free what a reader may hold: an existing name
// gets its slot pointed at a new "NAME=value" string, a new or removed name a
// new array put in place with one store; old strings and arrays stay allocated
// (a few bytes per write, and the program writes a handful of variables).
std::mutex& env_write_mutex() {
    // Built on first use, so it is ready even for a write made while other statics are being set
    // up. It orders writers among themselves only.
    static std::mutex m;
    return m;
}

bool is_entry_of(const char* entry, const std::string& name) {
    // The '=' test keeps "PATH" from matching "PATH_INFO=x". When strncmp finds the name, the
    // entry has at least that many characters, so the index reaches its terminating zero at worst.
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

char* leaked_entry(const std::string& name, const std::string& value) {
    const std::string text = name + "=" + value;
    char* entry = new char[text.size() + 1];
    std::memcpy(entry, text.c_str(), text.size() + 1);
    return entry;
}

// Puts a copy of the current array in place, with `entry` instead of the
// entries of `name` (added at the end when absent), or without them when
// `entry` is null.
void replace_environment(const std::string& name, char* entry) {
    std::vector<char*> next;
    bool placed = false;
    // The first match gives its place to the new entry and later duplicates are dropped: A=1, B=2,
    // A=3 with A=9 becomes A=9, B=2.
    for (char** e = environ; e && *e; ++e) {
        if (!is_entry_of(*e, name)) {
            next.push_back(*e);
        } else if (entry && !placed) {
            next.push_back(entry);
            placed = true;
        }
    }
    if (entry && !placed) next.push_back(entry);
    next.push_back(nullptr);
    char** array = new char*[next.size()];
    std::copy(next.begin(), next.end(), array);
    // Keeps the filling of the array ahead of the store that makes it visible; without it a reader
    // on another thread could follow the new pointer to unfilled slots.
    std::atomic_thread_fence(std::memory_order_release);
    environ = array;
}

}  // namespace
#endif

void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    // Such a name cannot form a "NAME=value" entry that is_entry_of would find again, so the call
    // is dropped silently.
    if (name.empty() || name.find('=') != std::string::npos) return;
    std::lock_guard lock(env_write_mutex());
    char* entry = leaked_entry(name, value);
    for (char** e = environ; e && *e; ++e) {
        if (is_entry_of(*e, name)) {
            std::atomic_thread_fence(std::memory_order_release);
            *e = entry;  // one pointer store: a reader sees the old or the new value
            // Duplicates further on would still carry the old value for code that walks the whole
            // array, such as the one that builds a child's environment. A rebuilt array removes
            // them.
            bool more = false;
            for (char** f = e + 1; *f; ++f) more = more || is_entry_of(*f, name);
            if (more) replace_environment(name, entry);
            return;
        }
    }
    // The name is absent, and the current array has no spare slot to add it in.
    replace_environment(name, entry);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
    // On Windows an empty value removes the variable.
    _putenv_s(name.c_str(), "");
#else
    if (name.empty() || name.find('=') != std::string::npos) return;
    std::lock_guard lock(env_write_mutex());
    replace_environment(name, nullptr);
#endif
}

fs::path executable_dir() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n)).parent_path();
#else
    std::error_code ec;
    // The error_code forms do not throw. If the link cannot be read the working folder stands in,
    // and if that fails too the result is an empty path.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fs::current_path(ec);
    return exe.parent_path();
#endif
}

fs::path home_dir() {
    // An empty HOME counts as unset; otherwise paths built on it would become relative to the
    // working folder.
    if (auto h = get_env("HOME"); h && !h->empty()) return fs::path(*h);
#ifndef _WIN32
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
#else
    if (auto h = get_env("USERPROFILE"); h && !h->empty()) return fs::path(*h);
#endif
    std::error_code ec;
    return fs::current_path(ec);
}

fs::path user_cache_dir() {
#ifdef _WIN32
    return local_app_data_dir();
#else
    // An empty value is not absolute either, so it also leads to ~/.cache.
    if (auto v = get_env("XDG_CACHE_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
    return home_dir() / ".cache";
#endif
}

fs::path local_app_data_dir() {
    // This order holds on every system: LOCALAPPDATA wins off Windows too when it is set.
    if (auto v = get_env("LOCALAPPDATA"); v && !v->empty()) return fs::path(*v);
    if (auto v = get_env("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
    return home_dir() / ".local" / "share";
}

fs::path user_program_dir() { return local_app_data_dir() / "Tavernil"; }

namespace {

// Reads XDG_DESKTOP_DIR from user-dirs.dirs ("$HOME/Área de Trabalho" and the like).
std::optional<fs::path> xdg_desktop_from_user_dirs() {
    fs::path cfg;
    if (auto v = get_env("XDG_CONFIG_HOME"); v && !v->empty()) cfg = *v;
    else cfg = home_dir() / ".config";
    std::ifstream in(cfg / "user-dirs.dirs");
    if (!in) return std::nullopt;
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        // Leading blanks are allowed. A commented-out setting starts with '#' and so fails the
        // comparison.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // "$HOME" is five characters long: with home /home/u, "$HOME/Mesa" becomes "/home/u/Mesa".
        if (value.rfind("$HOME", 0) == 0) value = home_dir().string() + value.substr(5);
        // The first line with the key settles the matter: an unusable value ends the search, and
        // desktop_dir falls back to ~/Desktop.
        if (value.empty() || value[0] != '/') return std::nullopt;
        fs::path p(value);
        if (p == home_dir()) return std::nullopt;  // "desktop is the home folder": keep ~/Desktop
        return p;
    }
    return std::nullopt;
}

}  // namespace

fs::path desktop_dir() {
#ifdef _WIN32
    return home_dir() / "Desktop";
#else
    if (auto p = xdg_desktop_from_user_dirs()) return *p;
    return home_dir() / "Desktop";
#endif
}

void enable_dpi_awareness() {
#ifdef _WIN32
    using SetAwareness = HRESULT(WINAPI*)(int);
    // Looked up at run time, so the program still starts where the library or the function is
    // absent.
    if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
        auto fn = reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness"));
        if (fn && (fn(2) == S_OK || fn(1) == S_OK)) return;
    }
    SetProcessDPIAware();
#endif
}

std::optional<fs::path> pick_runtime_folder(const std::optional<std::string>& current,
                                            const fs::path& base,
                                            const std::vector<std::string>& candidates) {
    std::error_code ec;
    // The error_code makes a path that cannot be examined count as "not a folder" instead of
    // throwing.
    if (current && !current->empty() && fs::is_directory(*current, ec)) return fs::path(*current);
    for (const auto& c : candidates) {
        if (fs::is_directory(base / c, ec)) return base / c;
    }
    std::vector<fs::path> entries;
    // A listing error ends the loop and leaves the entries gathered so far; a missing `base` gives
    // none.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the choice the same on each run.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        if (!fs::is_directory(e, ec)) continue;
        std::string name = e.filename().string();
        // Only the entry's name is lowered, so candidates must be given in lower case: "Tcl8.6"
        // matches "tcl" but would not match "Tcl".
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        for (const auto& c : candidates) {
            if (name.rfind(c, 0) == 0) return e;
        }
    }
    return std::nullopt;
}

void configure_tk_runtime() {
#ifdef _WIN32
    const fs::path base = executable_dir() / "_internal";
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return;
    if (auto p = pick_runtime_folder(get_env("TCL_LIBRARY"), base, {"_tcl_data", "_tcl", "tcl"}))
        set_env("TCL_LIBRARY", p->string());
    if (auto p = pick_runtime_folder(get_env("TK_LIBRARY"), base, {"_tk_data", "_tk", "tk"}))
        set_env("TK_LIBRARY", p->string());
#endif
}

void lower_process_priority() {
#ifdef _WIN32
    SetPriorityClass(GetCurrentProcess(), 0x4000 /* BELOW_NORMAL_PRIORITY_CLASS */);
#else
    // The portable counterpart of the below-normal class; failures are ignored.
    (void)::setpriority(PRIO_PROCESS, 0, 10);
#endif
}

void hide_file(const fs::path& path) {
#ifdef _WIN32
    if (path.empty()) return;
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
#else
    (void)path;
#endif
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& path) {
#ifdef _WIN32
    // Sharing lets other processes open the file too, so they wait for the lock below instead of
    // failing here.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("falha ao abrir " + path.string());
    OVERLAPPED whole{};
    // Without the fail-immediately flag this call waits for the present holder. The range starts
    // at offset 0 and spans the largest length, so the file may be empty.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        // A constructor that throws gets no destructor call, so the handle must be closed here.
        CloseHandle(h);
        throw std::runtime_error("falha ao travar " + path.string());
    }
    handle_ = h;
#else
    // Close-on-exec matters because flock belongs to the open file: a program started meanwhile
    // would otherwise inherit it and keep the lock after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("falha ao abrir " + path.string() + ": " + std::strerror(errno));
    // Waits without a time limit. A signal may interrupt the wait, which is then simply taken up
    // again.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error("falha ao travar " + path.string() + ": " + std::strerror(err));
    }
#endif
}

ExclusiveFileLock::~ExclusiveFileLock() {
#ifdef _WIN32
    if (handle_) {
        OVERLAPPED whole{};
        UnlockFileEx(static_cast<HANDLE>(handle_), 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(static_cast<HANDLE>(handle_));
    }
#else
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
#endif
}

}  // namespace platform
