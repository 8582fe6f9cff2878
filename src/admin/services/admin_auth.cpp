/*
 * Checks the operator's password, makes and verifies the signed login token, and guards admin
 * calls. Issuing and verifying share signature(), so both must build the same message, and
 * token_valid and revoke go through verified() before they touch the revocation map under mutex_.
 * The free functions work on one process-wide credential in slot(), built by current() or put
 * there by install(). A handler calls require_admin, which checks the login first and the call's
 * origin second.
 */
#include "admin/services/admin_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <shared_mutex>

#include "admin/services/security.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace admin::services::admin_auth {

namespace {

const server::structured_logging::StructuredLogger& logger() {
    static const server::structured_logging::StructuredLogger l("admin_auth");
    return l;
}

std::string hex(const unsigned char* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// n random bytes as hex, "" when the random source fails.
std::string random_hex(std::size_t n) {
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) return "";
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guess was right. It needs equal lengths, which is why the sizes are compared first.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Plain digits only: a sign, a space or an empty text gives nothing. Eighteen digits stay below
// the long long limit of about 9.22e18, so the sum cannot overflow; "120" builds up as 1, 12, 120.
std::optional<long long> whole(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Guards slot(): hold it shared to read the pointer and exclusively to build or replace it.
std::shared_mutex& slot_mutex() {
    static std::shared_mutex m;
    return m;
}
std::shared_ptr<OperatorCredential>& slot() {
    static std::shared_ptr<OperatorCredential> c;
    return c;
}

// The usual call needs only the shared lock. It must be released before the exclusive one is
// taken, because a shared_mutex cannot be upgraded. The returned shared_ptr keeps the credential
// alive for its caller even if install() replaces it meanwhile.
std::shared_ptr<OperatorCredential> current() {
    {
        std::shared_lock lock(slot_mutex());
        if (slot()) return slot();
    }
    std::unique_lock lock(slot_mutex());
    // Another thread may have filled the slot between the two locks. Without this second test a
    // new credential with a new secret would replace it, and tokens already signed would stop
    // verifying.
    if (!slot())
        slot() = std::make_shared<OperatorCredential>(platform::get_env("ADMIN_EMAIL").value_or(""),
                                                      platform::get_env("ADMIN_PASSWORD").value_or(""));
    return slot();
}

}  // namespace

// hash_ is set last and configured() looks only at it, so an early return leaves the operator
// disabled.
OperatorCredential::OperatorCredential(std::string email, std::string_view password, Clock clock)
    : email_(text::trim(email)), clock_(std::move(clock)) {
    if (email_.empty() || password.empty()) {
        logger().warning(
            "ADMIN_EMAIL/ADMIN_PASSWORD não configurados via env var. O login de administrador está DESABILITADO.");
        return;
    }
    // 32 bytes become 64 hex characters, and that text, not the raw bytes, is the HMAC key.
    secret_ = random_hex(32);
    if (secret_.empty()) {
        logger().error("No random source for the operator's token key: operator login disabled");
        return;
    }
    hash_ = security::hash_password(password);  // "" (unconfigured) when it fails
}

// An injected clock wins, so expiry can be tested without waiting.
double OperatorCredential::now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool OperatorCredential::check_password(std::string_view password) const {
    return configured() && security::verify_password(hash_, password);
}

bool OperatorCredential::check_login(std::string_view email, std::string_view password) const {
    const bool known = configured() && text::lower(text::trim(email)) == text::lower(email_);
    const auto stored = known ? std::optional<std::string>(hash_) : std::nullopt;
    // The derivation stands left of && so that it also runs for an unknown e-mail; swapped, the
    // short-circuit would skip it and the answer time would tell which e-mail is the operator's.
    return security::verify_password_or_dummy(stored, password) && known;
}

std::string OperatorCredential::signature(std::string_view nonce, long long expiry) const {
    const std::string message = std::string(nonce) + ":" + std::to_string(expiry);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len))
        return "";
    return hex(mac, len);
}

std::string OperatorCredential::issue_token() const {
    if (!configured()) return "";
    const std::string nonce = random_hex(24);
    if (nonce.empty()) return "";
    // The fraction is cut off: at 1000.9 the expiry is 1000 + 86400 = 87400.
    const long long expiry = static_cast<long long>(now()) + kTokenMaxAge;
    const std::string sig = signature(nonce, expiry);
    if (sig.empty()) return "";
    return nonce + ":" + std::to_string(expiry) + ":" + sig;
}

// Splits at the first two colons, so a further colon falls into the signature part and makes it
// differ. The expiry counts only after the signature has matched.
std::optional<OperatorCredential::Parsed> OperatorCredential::verified(std::string_view token) const {
    if (!configured()) return std::nullopt;
    const auto a = token.find(':');
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = token.find(':', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const std::string_view nonce = token.substr(0, a), sig = token.substr(b + 1);
    const auto expiry = whole(token.substr(a + 1, b - a - 1));
    // 48 is the hex length of the 24 random bytes that issue_token() uses.
    if (nonce.size() != 48 || !expiry) return std::nullopt;
    const std::string expected = signature(nonce, *expiry);
    // An empty expected value means the HMAC failed; without this test an empty signature part
    // would equal it.
    if (expected.empty() || !same(expected, sig)) return std::nullopt;
    if (now() >= static_cast<double>(*expiry)) return std::nullopt;
    return Parsed{std::string(nonce), *expiry};
}

bool OperatorCredential::token_valid(std::string_view token) const {
    const auto p = verified(token);
    if (!p) return false;
    std::lock_guard lock(mutex_);
    return !revoked_.contains(p->nonce);
}

// Only a token that still verifies is recorded, so made-up tokens cannot fill the map.
void OperatorCredential::revoke(std::string_view token) {
    const auto p = verified(token);
    if (!p) return;
    const long long t = static_cast<long long>(now());
    std::lock_guard lock(mutex_);
    // Same bound as in verified(): an expiry of 87400 is dropped from t = 87400 on, when the token
    // is refused anyway.
    std::erase_if(revoked_, [t](const auto& e) { return e.second <= t; });  // an expired token needs no entry
    // Full of live entries: drop the one that dies first, the least useful.
    while (revoked_.size() >= kMaxRevoked) {
        auto soonest = revoked_.begin();
        for (auto it = revoked_.begin(); it != revoked_.end(); ++it)
            if (it->second < soonest->second) soonest = it;
        revoked_.erase(soonest);
    }
    revoked_[p->nonce] = p->expiry;
}

std::string new_csrf_token() { return random_hex(24); }

std::shared_ptr<OperatorCredential> credential() { return current(); }

// Installing a null pointer empties the slot, and the next current() builds from the environment
// again.
void install(std::shared_ptr<OperatorCredential> c) {
    std::unique_lock lock(slot_mutex());
    slot() = std::move(c);
}

bool check_admin_password(std::string_view password) { return current()->check_password(password); }

bool admin_logged_in(const server::Request& request) {
    try {
        const auto token = request.cookie("admin_token");
        return token && current()->token_valid(*token);
    } catch (...) {
        return false;
    }
}

bool _admin_csrf_ok(const server::Request& request) {
    try {
        if (server::request_origin::is_safe_method(request.method)) return true;
        const std::string cookie = request.cookie("admin_csrf").value_or("");
        const std::string header = request.header("X-CSRF-Token").value_or("");
        // Both must be non-empty, or two absent values would compare equal and pass. A mismatch is
        // not final: the origin check below still decides.
        if (!cookie.empty() && !header.empty() && same(cookie, header)) return true;
        // A browser sends one of them; a call without either proves nothing.
        return request_origin(request) == RequestOrigin::Same;
    } catch (...) {
        return false;
    }
}

bool company_login_origin_ok(const server::Request& request) {
    try {
        return request_origin(request) != RequestOrigin::Foreign;
    } catch (...) {
        return false;
    }
}

void require_admin(const server::Request& request) {
    if (!admin_logged_in(request)) throw server::ApiError(401, "Não autorizado");
    if (!_admin_csrf_ok(request)) throw server::ApiError(403, "Origem da requisição não permitida");
}

}  // namespace admin::services::admin_auth
