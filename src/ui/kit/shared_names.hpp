#pragma once
// A list of names that is filled once by a background thread while widgets
// already read it (the municipality names). Readers keep the holder itself,
// never a copy, so names that arrive later reach fields built earlier. The names
// appear as one step: a reader sees either no names or all of them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ui {

class SharedNameList {
public:
    using Names = std::vector<std::string>;

    // The current names (never null; empty until published).
    std::shared_ptr<const Names> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::size_t size() const { return names()->size(); }
    bool empty() const { return size() == 0; }

    // Appends the names when nothing was published yet; later calls, and an
    // empty list, change nothing. Answers whether the names were taken.
    bool publish(Names names) {
        if (names.empty()) return false;
        std::lock_guard lock(mutex_);
        if (!names_->empty()) return false;
        names_ = std::make_shared<const Names>(std::move(names));
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Names> names_ = std::make_shared<const Names>();
};

}  // namespace ui
