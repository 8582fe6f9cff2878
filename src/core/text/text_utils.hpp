#pragma once
// Text helpers shared by every module. Texts are UTF-8 std::string throughout.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Blanks as Python's str.strip() sees them (ASCII white space).
std::string trim(std::string_view s);
std::string ltrim(std::string_view s);
std::string rtrim(std::string_view s);

// Unicode-aware case mapping (per code point, through utf8proc).
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// NFKD decomposition with combining marks removed: "São Félix" -> "Sao Felix".
std::string remove_accents(std::string_view s);
// NFKD decomposition keeping only ASCII characters: "SUÍNO" -> "SUINO", "ª" -> "a".
std::string ascii_fold(std::string_view s);

std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on runs of ASCII white space, dropping empty pieces (Python's str.split()).
std::vector<std::string> split_ws(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view part);

bool is_ascii_digits(std::string_view s);  // non-empty and 0-9 only
// Whole number of the trimmed text (optional sign, digits only), else nothing.
std::optional<long long> parse_int(std::string_view s);
// Decimal number of the trimmed text in the C locale, as Python's float() reads
// it (no hexadecimal), else nothing.
std::optional<double> parse_double(std::string_view s);

// Number of code points of a UTF-8 text (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// The code points of a UTF-8 text; invalid bytes read as their Latin-1 value.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
bool is_valid_utf8(std::string_view s);
std::string latin1_to_utf8(std::string_view s);

// Letters and digits in the Unicode sense (accented letters and other scripts'
// digits included).
bool is_letter_or_digit(char32_t cp);

// Percent-encoding of a URL query value or path segment: every byte other than
// ASCII letters, digits and "-._~" becomes %XX.
std::string url_quote(std::string_view s);

}  // namespace text
