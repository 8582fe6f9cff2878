#pragma once
// The folders a benchmark runs in: a fresh temporary program folder, HOME and
// per-user folder, never the user's own.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/config/config.hpp"
#include "store/database.hpp"

namespace bench_support {

// Every folder a run made, removed when the program ends: a benchmark writes
// hundreds of megabytes, and runs after runs would fill the disk.
class MadeFolders {
public:
    static MadeFolders& all() {
        static MadeFolders folders;
        return folders;
    }
    void add(const std::filesystem::path& dir) {
        std::lock_guard lock(mutex_);
        dirs_.push_back(dir);
    }
    ~MadeFolders() {
        std::error_code ignored;
        for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ignored);
    }

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> dirs_;
};

// Creates the folders, points the environment at them and reloads the
// configuration; answers the root folder (empty when it cannot be created).
inline std::filesystem::path make_bench_env() {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavernil-bench-XXXXXX";
    if (!::mkdtemp(templ.data())) return {};
    const fs::path dir = templ;
    MadeFolders::all().add(dir);
    for (const char* sub : {"home", "local", "xdg"}) fs::create_directories(dir / sub);
    ::setenv("TAVERNIL_APP_DIR", dir.c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    ::setenv("SERVER_MODE", "", 1);
    config::reload();
    database::reload_values();
    return dir;
}

}  // namespace bench_support
