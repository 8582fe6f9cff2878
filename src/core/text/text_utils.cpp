/*
 * Text helpers that work on UTF-8 strings and return new strings, keeping no state between calls.
 * Code that needs characters goes through decode_at and append_cp, so a malformed byte is read as
 * one character instead of stopping the work. Case mapping runs over map_code_points, and both
 * accent removers share nfkd_strip. Trimming, splitting and number parsing look at bytes alone,
 * which works because ASCII bytes do not occur inside a multi-byte UTF-8 sequence.
 */
#include "core/text/text_utils.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace text {

namespace {

// A fixed list, so the answer does not depend on the locale. A no-break space or other Unicode
// blank does not count.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Decodes one code point at s[i]; advances i. Invalid bytes decode as themselves.
char32_t decode_at(std::string_view s, size_t& i) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A lone byte 0xE9 gives U+00E9 and moves on by one, so decoding picks up again at the next
    // byte.
    if (n <= 0) {
        cp = static_cast<unsigned char>(s[i]);
        n = 1;
    }
    i += static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

// Four bytes are enough for the longest UTF-8 sequence.
void append_cp(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

template <typename F>
std::string map_code_points(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // ASCII skips the decoder and the encoder: ids and e-mails are folded
        // for every record of a registry.
        if (const auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
            const char32_t m = f(c);
            // The mapping may take an ASCII character outside ASCII, so its result is tested again
            // before it is written as one byte.
            if (m < 0x80) out.push_back(static_cast<char>(m));
            else append_cp(out, m);
            ++i;
            continue;
        }
        append_cp(out, f(decode_at(s, i)));
    }
    return out;
}

// Decomposes the text, then leaves out code points with a non-zero combining class: "é" becomes
// "e" plus U+0301, and the accent goes.
std::string nfkd_strip(std::string_view s) {
    // utf8proc_map rejects malformed UTF-8, so such a text is first rebuilt with its bad bytes
    // read as Latin-1.
    std::string valid = is_valid_utf8(s) ? std::string(s) : from_u32(to_u32(s));
    utf8proc_uint8_t* result = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                          static_cast<utf8proc_ssize_t>(valid.size()), &result,
                          static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    // When decomposition fails the text comes back with its accents, not empty.
    if (n < 0 || !result) return valid;
    std::string decomposed(reinterpret_cast<char*>(result), static_cast<size_t>(n));
    // utf8proc allocates the result with malloc, hence free and not delete; the text was copied
    // out just before.
    std::free(result);
    std::string out;
    out.reserve(decomposed.size());
    for (size_t i = 0; i < decomposed.size();) {
        char32_t cp = decode_at(decomposed, i);
        if (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class != 0) continue;
        append_cp(out, cp);
    }
    return out;
}

}  // namespace

std::string ltrim(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && is_space(static_cast<unsigned char>(s[b]))) ++b;
    return std::string(s.substr(b));
}

std::string rtrim(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(0, e));
}

// The second loop stops at b, so a text of blanks alone gives an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// One code point gives one code point, though its length in bytes may change.
std::string upper(std::string_view s) {
    return map_code_points(s, [](char32_t c) {
        return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    });
}

std::string lower(std::string_view s) {
    return map_code_points(s, [](char32_t c) {
        return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    });
}

std::string remove_accents(std::string_view s) { return nfkd_strip(s); }

// After decomposition every byte of 0x80 or more is dropped. A letter without a decomposition,
// such as "ø", therefore disappears instead of turning into "o".
std::string ascii_fold(std::string_view s) {
    std::string d = nfkd_strip(s);
    std::string out;
    out.reserve(d.size());
    for (unsigned char c : d)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    return out;
}

// Empty pieces are kept: "a,,b" at "," gives "a", "" and "b", and an empty text gives one empty
// piece. The result is never an empty list.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator would match at start without moving it on, and the loop would never end.
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            break;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
    return out;
}

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
        size_t b = i;
        while (i < s.size() && !is_space(static_cast<unsigned char>(s[i]))) ++i;
        // Blanks at the end leave i equal to b, and no piece is added.
        if (i > b) out.emplace_back(s.substr(b, i - b));
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty search text would match at every position.
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues after the inserted text, so a replacement that contains the search text is not
        // replaced again: "a" to "aa" ends.
        pos += to.size();
    }
    return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The digits are checked before the conversion because strtoll alone would read "12abc" as 12. A
// sign without digits gives nothing.
std::optional<long long> parse_int(std::string_view s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (!is_ascii_digits(std::string_view(t).substr(i))) return std::nullopt;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    // Python's float(): digits, one point, an exponent, inf and nan, a sign; never
    // hexadecimal. from_chars ignores the locale, which Qt sets from the user's.
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    std::string_view v(t);
    bool negative = false;
    // from_chars does not accept a leading plus, so the sign is taken off here and put back at the
    // end. A second sign is refused, otherwise "+-5" would pass as -5.
    if (v[0] == '+' || v[0] == '-') {
        negative = v[0] == '-';
        v.remove_prefix(1);
        if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
    }
    double out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
    // The whole text must be used up: "1.5x" gives nothing, and neither does a value out of range
    // such as "1e999".
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return negative ? -out : out;
}

// decode_at advances i while the loop counts: "São" is four bytes and gives 3.
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) decode_at(s, i);
    return n;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out.push_back(decode_at(s, i));
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_cp(out, c);
    return out;
}

// Stops at the first malformed sequence; an empty text is valid.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    // Bytes from 0x80 up take two bytes in UTF-8; the extra eighth is only a first guess and the
    // string grows if needed.
    out.reserve(s.size() + s.size() / 8);
    for (unsigned char c : s) append_cp(out, c);
    return out;
}

// Number-like characters such as "²" and Roman numeral signs count too, while combining marks do
// not, so a decomposed accent is not part of a letter here.
bool is_letter_or_digit(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

// Works byte by byte, so "é" becomes %C3%A9 and a space becomes %20, not a plus sign.
std::string url_quote(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace text
