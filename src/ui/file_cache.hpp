#pragma once
// A per-file cache shared by the UI thread and background threads: file path to
// (modification time, value). Every access holds the cache's own lock.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ui {

template <class V>
class FileCache {
public:
    // The value cached for the path, when it was cached at exactly that time.
    std::optional<V> get(const std::string& path, double mtime) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end() || it->second.first != mtime) return std::nullopt;
        return it->second.second;
    }
    void put(const std::string& path, double mtime, V value) {
        std::lock_guard lock(mutex_);
        entries_[path] = {mtime, std::move(value)};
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
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<double, V>> entries_;
};

}  // namespace ui
