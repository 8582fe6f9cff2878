#pragma once
// Reading the web server's JSON log lines back: the fixed head of every line,
// the lines of a text, their keys in order, and the records of one logger.

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace test_support {

using LogJson = nlohmann::ordered_json;

// The keys every line starts with, in this order.
inline const std::vector<std::string> kLogHead = {"timestamp",      "level",   "logger", "message",
                                                  "correlation_id", "service", "version"};

// One object per non-empty line; throws on a line that is not JSON.
inline std::vector<LogJson> json_lines(const std::string& text) {
    std::vector<LogJson> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(LogJson::parse(line));
    return out;
}

inline std::vector<std::string> keys_of(const LogJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The records of one logger, in order.
inline std::vector<LogJson> of_logger(const std::vector<LogJson>& lines, const std::string& logger) {
    std::vector<LogJson> out;
    for (const auto& l : lines)
        if (l["logger"] == logger) out.push_back(l);
    return out;
}

}  // namespace test_support
