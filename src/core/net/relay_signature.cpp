/*
 * Signs and checks relayed calls with an HMAC over the call's parts joined by newlines. The text
 * to be signed is built in sign alone: headers_for uses it on the sending side and verify runs it
 * again on the receiving side, so a change of its layout must reach both ends together. The caller
 * passes the clock in as `now`, and nothing is remembered from one call to the next.
 */
#include "core/net/relay_signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>

#include "core/text/text_utils.hpp"

namespace relay_signature {

namespace {

std::string hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // High half first: byte 0x3C gives '3' then 'c'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return hex(d, sizeof d);
}

std::string sign(std::string_view token, std::string_view method, std::string_view path_with_query, long long timestamp,
                 std::string_view body) {
    std::string message;
    message.append(method).append("\n").append(path_with_query).append("\n");
    // The body enters as its 64-character digest, so an empty body still adds a full last line.
    message.append(std::to_string(timestamp)).append("\n").append(sha256_hex(body));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    return hex(mac, len);
}

bool verify(std::string_view token, std::string_view method, std::string_view path_with_query,
            std::string_view timestamp, std::string_view signature, std::string_view body, long long now) {
    if (token.empty()) return false;
    const std::string ts = text::trim(timestamp);
    // Fifteen digits always fit a long long, so stoll below cannot overflow and throw.
    if (!text::is_ascii_digits(ts) || ts.size() > 15) return false;
    const long long t = std::stoll(ts);
    // Both ends are included: with now = 1000, timestamps 700 to 1300 pass.
    if (t > now + kWindowSeconds || t < now - kWindowSeconds) return false;
    const std::string expected = sign(token, method, path_with_query, t, body);
    const std::string given = text::lower(text::trim(signature));
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match
    // first.
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::vector<std::pair<std::string, std::string>> headers_for(std::string_view company_id, std::string_view token,
                                                             std::string_view method, std::string_view path_with_query,
                                                             std::string_view body, long long now) {
    return {{kCompanyHeader, std::string(company_id)},
            {kTimestampHeader, std::to_string(now)},
            {kSignatureHeader, sign(token, method, path_with_query, now, body)}};
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace relay_signature
