#pragma once
// The calls a stand-in body received, in order, for tests to read: operations
// whose real body depends on something outside this machine note each call
// here and answer what an empty or unreachable peer would answer.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CallRecord {
public:
    // A running desktop polls some stand-ins every second for days: past this
    // many calls the older half is dropped, so the record never grows without
    // bound while tests still see every call they make.
    static constexpr std::size_t kMaxCalls = 10'000;

    void add(std::string call) {
        std::lock_guard lock(mutex_);
        if (calls_.size() >= kMaxCalls) calls_.erase(calls_.begin(), calls_.begin() + kMaxCalls / 2);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};
