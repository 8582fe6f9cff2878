#pragma once
// The lock of one register file, from its read to its last write: this
// process's own mutex first, then the file lock "<file>.lock" that every other
// process of the program takes too (the desktop's channel servers write the
// same registers), so neither loses the other's change.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform/platform.hpp"

namespace register_lock {

class Guard {
public:
    // Never throws: a lock file that cannot be opened leaves ok() false.
    Guard(std::mutex& process_lock, const std::filesystem::path& file);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::lock_guard<std::mutex> process_;
    std::unique_ptr<platform::ExclusiveFileLock> file_lock_;
    std::string error_;
};

// "<file>.lock" beside the file.
std::filesystem::path lock_path(const std::filesystem::path& file);

}  // namespace register_lock
