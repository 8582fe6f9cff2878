/*
 * Keeps the session in the client's cookie, so the server stores nothing between requests. On the
 * way in the cookie is verified and its JSON handed to the request; on the way out the session, as
 * the route left it, is signed again with the current time. Signing and verifying must agree on
 * the secret and on the three dot-separated parts.
 */
#include "server/middleware/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "core/text/encoding.hpp"
#include "core/text/text_utils.hpp"

namespace server::middleware {

namespace {

using encoding::base64url_decode;
using encoding::base64url_encode;

// Returns the raw MAC bytes, 32 for SHA-256, not hex text; callers encode them or compare them as
// they are.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string sign_session(const Json& session, std::string_view secret, long long issued_at) {
    // Invalid UTF-8 is replaced, as dump would otherwise throw and lose the whole answer. An empty
    // object issued at 1700000000 gives "e30.1700000000", and the MAC covers the time as well as
    // the data.
    std::string signed_part = base64url_encode(session.dump(-1, ' ', false, Json::error_handler_t::replace)) + "." +
                              std::to_string(issued_at);
    return signed_part + "." + base64url_encode(hmac_sha256(secret, signed_part));
}

std::optional<Json> verify_session(std::string_view value, std::string_view secret, long long now, long long max_age) {
    // Base64url text and digits contain no dot, so the last dot starts the MAC and the first one
    // ends the payload.
    const size_t last_dot = value.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    const std::string_view signed_part = value.substr(0, last_dot);
    const size_t first_dot = signed_part.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;

    auto given = base64url_decode(value.substr(last_dot + 1));
    const std::string expected = hmac_sha256(secret, signed_part);
    // The sizes must match before CRYPTO_memcmp reads both buffers; its running time does not
    // depend on where the bytes differ.
    if (!given || given->size() != expected.size() ||
        CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;

    auto issued = text::parse_int(signed_part.substr(first_dot + 1));
    // Up to 300 seconds in the future is accepted, which allows for clocks that differ. With now =
    // 1000, an issue time of 1300 passes and 1301 fails.
    if (!issued || *issued > now + 300 || now - *issued > max_age) return std::nullopt;
    auto payload = base64url_decode(signed_part.substr(0, first_dot));
    if (!payload) return std::nullopt;
    auto json = json_utils::parse(*payload);
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

SessionMiddleware::SessionMiddleware(std::string secret, long long max_age, std::string cookie_name)
    : secret_(std::move(secret)), max_age_(max_age), cookie_name_(std::move(cookie_name)) {}

Response SessionMiddleware::operator()(Request& request, const Next& next) const {
    bool had_session = false;
    request.session = Json::object();
    if (auto cookie = request.cookie(cookie_name_)) {
        if (auto s = verify_session(*cookie, secret_, now_seconds(), max_age_)) {
            request.session = std::move(*s);
            // Remembered before the route runs, because afterwards an emptied session looks the
            // same as one that was never there.
            had_session = !request.session.empty();
        }
    }
    Response r = next(request);
    CookieOptions options;
    options.http_only = true;
    options.same_site = "Lax";
    options.secure = request.is_https();
    if (request.session.is_object() && !request.session.empty()) {
        options.max_age = max_age_;
        r.add_header("Set-Cookie", make_set_cookie(cookie_name_, sign_session(request.session, secret_, now_seconds()), options));
    } else if (had_session) {
        // A max age of 0 makes the browser drop the cookie. The value "null" has no dot, so
        // verify_session would reject it anyway.
        options.max_age = 0;
        r.add_header("Set-Cookie", make_set_cookie(cookie_name_, "null", options));
    }
    return r;
}

}  // namespace server::middleware
