#pragma once
// JSON as the program keeps it: key order as written (users and peers see it),
// files read with or without a byte-order mark, written atomically.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The one JSON type of the program: objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

namespace json_utils {

namespace fs = std::filesystem;

// Deepest nesting of arrays and objects a document may have. Copying or writing
// a value recurses once per level, so a damaged or hostile file nested tens of
// thousands of levels deep would overflow the stack; such a text is no JSON here.
inline constexpr int MAX_NESTING = 512;

// True when the text opens more than MAX_NESTING arrays or objects inside each other.
bool too_deeply_nested(std::string_view text);

// Parses text (a leading UTF-8 byte-order mark is skipped); nothing when it is
// not JSON or nests deeper than MAX_NESTING.
std::optional<Json> parse(std::string_view text);

// Reads and parses a file; nothing when it is missing, unreadable or not JSON.
std::optional<Json> read_file(const fs::path& path);

// Compact text with ", " and ": " separators (the form of Python's json.dumps);
// with ensure_ascii every non-ASCII character is written as \uXXXX.
std::string dumps(const Json& value, bool ensure_ascii = false);

// Indented text (4 spaces and the like), non-ASCII kept.
std::string dumps_indented(const Json& value, int indent = 4);

// Replaces the file with the text through the one atomic writer
// (core/text/files.hpp); a missing folder is an error. Throws std::runtime_error.
void atomic_write_text(const fs::path& path, std::string_view text);

// The text of a file, or nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path);

// A string member of an object (numbers and booleans as their JSON text), or "".
std::string get_text(const Json& obj, std::string_view key);

// A stored flag as the settings files mean it: false, null, 0, "" and empty
// lists or objects are false, anything else true.
bool truthy(const Json& v);

}  // namespace json_utils
