#pragma once
// Base64 in the two forms the program uses: the standard alphabet with padding
// (protected values of the paired company file) and the URL-safe alphabet
// without padding (signed cookies).

#include <optional>
#include <string>
#include <string_view>

namespace encoding {

std::string base64_encode(std::string_view bytes);
// Skips characters outside the alphabet (line breaks, blanks) and stops at "=".
std::string base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Strict: any character outside the URL-safe alphabet, or an impossible length, is nothing.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace encoding
