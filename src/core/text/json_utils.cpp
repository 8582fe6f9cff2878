/*
 * Reads JSON text into ordered values and writes them back out. Reading goes from the file's bytes
 * through a nesting check to the parser, and a failure at any of these steps comes back as an
 * empty optional rather than an exception. Writing offers a compact and an indented form, and
 * hands file replacement to the atomic writer. Two small helpers read loosely typed settings.
 */
#include "core/text/json_utils.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/text/files.hpp"

namespace json_utils {

// Counts brackets without parsing, so it can run before the recursive work it guards. Brackets
// inside strings do not count: ["[["] has depth 1. A stray closing bracket takes the depth below
// zero, which is left for the parser to reject.
bool too_deeply_nested(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parse(std::string_view text) {
    // The casts matter where char is signed: there the byte 0xEF would read as a negative number
    // and not match.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    if (too_deeply_nested(text)) return std::nullopt;
    // No callback, and no exceptions: a syntax error comes back as a discarded value.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty file is read as an empty text, not as a failure: only the copy's target stream
    // flags that nothing was inserted.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::optional<Json> read_file(const fs::path& path) {
    auto t = read_text(path);
    if (!t) return std::nullopt;
    return parse(*t);
}

namespace {

// Bytes that are not valid UTF-8 become the replacement character; the library's default would
// throw.
void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
    // nlohmann's escaping, then (for ensure_ascii) non-ASCII code points as \uXXXX.
    std::string esc = Json(s).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
    out += esc;
}

// Walks objects and arrays by hand, because the library's own compact form has no blanks:
// {"a":[1,2]} comes out as {"a": [1, 2]}. It calls itself once per level of nesting.
void dump_compact(std::string& out, const Json& v, bool ensure_ascii) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            dump_string(out, it.key(), ensure_ascii);
            out += ": ";
            dump_compact(out, it.value(), ensure_ascii);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            dump_compact(out, e, ensure_ascii);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string dumps(const Json& value, bool ensure_ascii) {
    std::string out;
    dump_compact(out, value, ensure_ascii);
    return out;
}

std::string dumps_indented(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void atomic_write_text(const fs::path& path, std::string_view text) {
    files::write_atomic_or_throw(path, text, {.create_folder = false});
}

std::string get_text(const Json& obj, std::string_view key) {
    // A value that is no object, a missing key and a null all read the same, as the empty text.
    if (!obj.is_object()) return "";
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number()) return v.get<double>() != 0.0;
    // Only the length counts, so the texts "0" and "false" are true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace json_utils
