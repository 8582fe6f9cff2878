#pragma once
// What every document generator answers: the files it wrote and, when something
// failed, the Portuguese text of why. A generator of several files that goes on
// past a failing one answers the files it wrote and that error together.
// Generators never throw.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct DocumentResult {
    std::vector<std::filesystem::path> paths;  // written files (also beside an error)
    std::string error;                         // set when something could not be written

    bool ok() const { return error.empty() && !paths.empty(); }
    explicit operator bool() const { return ok(); }
    // The first written file (the only one for most documents).
    std::filesystem::path path() const { return paths.empty() ? std::filesystem::path() : paths.front(); }

    static DocumentResult success(std::filesystem::path p) { return {{std::move(p)}, {}}; }
    static DocumentResult success(std::vector<std::filesystem::path> ps) { return {std::move(ps), {}}; }
    static DocumentResult failure(std::string error) { return {{}, std::move(error)}; }
};
