#include "store/registers/register_lock.hpp"

#include <exception>
#include <system_error>

namespace register_lock {

namespace fs = std::filesystem;

fs::path lock_path(const fs::path& file) {
    fs::path p = file;
    p += ".lock";
    return p;
}

Guard::Guard(std::mutex& process_lock, const fs::path& file) : process_(process_lock) {
    // Without its folder the file does not exist yet, nor a lock beside it; the
    // writer's own failure (or the folder it makes) says what happens next.
    std::error_code ec;
    if (file.has_parent_path() && !fs::is_directory(file.parent_path(), ec)) return;
    try {
        file_lock_ = std::make_unique<platform::ExclusiveFileLock>(lock_path(file));
    } catch (const std::exception& e) {
        error_ = std::string("Não foi possível bloquear ") + file.filename().string() + ": " + e.what();
    }
}

}  // namespace register_lock
