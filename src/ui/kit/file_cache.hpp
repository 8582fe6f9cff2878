#pragma once
// A per-file cache shared by the UI thread and background threads: file path to
// (modification time, value). Every access holds the cache's own lock.
//
// File times move in steps of the system clock's tick, so a file rewritten
// right after it was read may keep its time. Each entry therefore also keeps
// the file's size as it was when the value was stored: a write within the same
// tick that changes the size (an appended record) is still noticed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace ui {

template <class V>
class FileCache {
public:
    // The value cached for the path, when it was cached at exactly that time
    // and the file still has the size it had then.
    std::optional<V> get(const std::string& path, double mtime) const {
        const std::intmax_t size = size_of(path);
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end() || it->second.mtime != mtime || it->second.size != size) return std::nullopt;
        return it->second.value;
    }
    void put(const std::string& path, double mtime, V value) {
        const std::intmax_t size = size_of(path);
        std::lock_guard lock(mutex_);
        entries_[path] = Entry{mtime, size, std::move(value)};
    }
    void erase(const std::string& path) {
        std::lock_guard lock(mutex_);
        entries_.erase(path);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        double mtime;
        std::intmax_t size;  // -1: unreadable
        V value;
    };

    static std::intmax_t size_of(const std::string& path) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(std::filesystem::path(path), ec);
        return ec ? -1 : static_cast<std::intmax_t>(n);
    }

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace ui
