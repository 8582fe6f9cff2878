#pragma once
// What every document generator answers: the files it wrote, or the Portuguese
// text of why nothing was written. Generators never throw.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct DocumentResult {
    std::vector<std::filesystem::path> paths;  // written files; empty on failure
    std::string error;                          // set exactly when nothing was written

    bool ok() const { return error.empty() && !paths.empty(); }
    explicit operator bool() const { return ok(); }
    // The first written file (the only one for most documents).
    std::filesystem::path path() const { return paths.empty() ? std::filesystem::path() : paths.front(); }

    static DocumentResult success(std::filesystem::path p) { return {{std::move(p)}, {}}; }
    static DocumentResult success(std::vector<std::filesystem::path> ps) { return {std::move(ps), {}}; }
    static DocumentResult failure(std::string error) { return {{}, std::move(error)}; }
};
