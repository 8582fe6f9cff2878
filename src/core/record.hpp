#pragma once
// One stored record as its readers see it: column name to text. Missing
// columns read as the empty text.

#include <map>
#include <string>
#include <string_view>
#include <vector>

using Record = std::map<std::string, std::string, std::less<>>;
using Records = std::vector<Record>;

inline const std::string& record_get(const Record& r, std::string_view key) {
    static const std::string empty;
    auto it = r.find(key);
    return it == r.end() ? empty : it->second;
}
