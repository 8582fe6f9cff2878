/*
 * Turns bytes into Base64 text and back in two dialects. One encoder serves both and is told them
 * apart by an alphabet and a padding flag. The two decoders share the character lookup and a small
 * bit accumulator, and differ in how they treat a foreign character: one passes over it, the other
 * gives up.
 */
#include "core/text/encoding.hpp"

namespace encoding {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    // One or two bytes are left over. The single byte "M" (0x4D) gives the values 19 and 16, so
    // "TQ", and "==" when padded; two bytes give three characters and one "=".
    if (size_t rest = bytes.size() - i) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 2 ? "=" : "==");
    }
    return out;
}

int value_of(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

// Appends the bytes of one 6-bit value to `out`.
void push_bits(std::string& out, unsigned& acc, int& bits, int v) {
    // Old bits shifted out at the top do no harm: fewer than 8 are still waiting before each call,
    // and the output step reads just the 8 it needs.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64_decode(std::string_view text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = value_of(c, '+', '/');
        if (v >= 0) push_bits(out, acc, bits, v);
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
    // Four characters carry three bytes, and two or three carry one or two. A single character
    // over holds 6 bits, less than a byte, so no encoding has that length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c, '-', '_');
        if (v < 0) return std::nullopt;
        push_bits(out, acc, bits, v);
    }
    return out;
}

}  // namespace encoding
