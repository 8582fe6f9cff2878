#pragma once
// The proof that a call relayed by the hosted server comes from it on behalf
// of one company, without the company's token ever going on the wire.
//
// The hosted server sends "X-Company-Id", "X-Relay-Timestamp" (seconds since
// the epoch) and "X-Relay-Signature": the hexadecimal HMAC-SHA256, keyed by
// the company's API token, of
//     method + "\n" + path with query + "\n" + timestamp + "\n" + hex SHA-256 of the body.
// The desktop recomputes it with its own paired token. Refusing a signature
// seen before is the receiver's part (a window of 300 s bounds what it keeps).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_signature {

inline constexpr const char* kCompanyHeader = "X-Company-Id";
inline constexpr const char* kTimestampHeader = "X-Relay-Timestamp";
inline constexpr const char* kSignatureHeader = "X-Relay-Signature";
// How far a timestamp may lie from the receiver's clock, either way.
inline constexpr long long kWindowSeconds = 300;

std::string sha256_hex(std::string_view bytes);

// The hexadecimal signature of one call.
std::string sign(std::string_view token, std::string_view method, std::string_view path_with_query, long long timestamp,
                 std::string_view body);

// True when the signature is the one `token` gives for this call (compared in
// constant time) and |now - timestamp| <= kWindowSeconds. An empty token or a
// timestamp that is not a whole number never verifies.
bool verify(std::string_view token, std::string_view method, std::string_view path_with_query,
            std::string_view timestamp, std::string_view signature, std::string_view body, long long now);

// The three headers of a signed call made now.
std::vector<std::pair<std::string, std::string>> headers_for(std::string_view company_id, std::string_view token,
                                                             std::string_view method, std::string_view path_with_query,
                                                             std::string_view body, long long now);

long long now_seconds();

}  // namespace relay_signature
