#pragma once
// The (success, Portuguese message) pair that store, sync and settings
// operations answer instead of throwing across a module edge.

#include <string>
#include <utility>

struct OpResult {
    bool ok = false;
    std::string message;

    static OpResult success(std::string msg = {}) { return {true, std::move(msg)}; }
    static OpResult failure(std::string msg) { return {false, std::move(msg)}; }
    explicit operator bool() const { return ok; }
};
