#pragma once
// The operator's credential on the hosted server: one e-mail and password from
// the environment (ADMIN_EMAIL, ADMIN_PASSWORD), a signed expiring cookie that
// proves a login, and the check against cross-site calls.
//
// Cookie "admin_token": nonce (24 random bytes, hex) ":" expiry (epoch
// seconds) ":" hex HMAC-SHA256 of nonce ":" expiry, keyed by a random secret
// made when the credential is built. A token is valid until its expiry, dies
// when the process restarts (a new secret) and means nothing to another
// process. Logout revokes its nonce.
//
// Cookie "admin_csrf": 24 random bytes as hex, readable by the page, echoed in
// "X-CSRF-Token" on every call that changes something.
//
// Without both variables nobody is the operator: every credential is refused.
// Nothing here logs the password, its hash or a token.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/http.hpp"
#include "server/web/request_origin.hpp"

namespace admin::services::admin_auth {

inline constexpr long long kTokenMaxAge = 86400;  // seconds
inline constexpr std::size_t kMaxRevoked = 10000;

class OperatorCredential {
public:
    using Clock = std::function<double()>;  // epoch seconds

    // An empty e-mail or password leaves the operator unconfigured (warned).
    OperatorCredential(std::string email, std::string_view password, Clock clock = {});

    bool configured() const { return !hash_.empty(); }
    const std::string& email() const { return email_; }
    // False without an operator; else the password against its hash.
    bool check_password(std::string_view password) const;
    // The typed e-mail (any case) and password are the operator's; an
    // unknown e-mail pays the same derivation as a wrong password.
    bool check_login(std::string_view email, std::string_view password) const;
    // A new token valid for kTokenMaxAge seconds ("" when unconfigured).
    std::string issue_token() const;
    bool token_valid(std::string_view token) const;
    // Revokes a valid token until its expiry (the set keeps kMaxRevoked).
    void revoke(std::string_view token);

private:
    struct Parsed {
        std::string nonce;
        long long expiry = 0;
    };
    std::optional<Parsed> verified(std::string_view token) const;
    std::string signature(std::string_view nonce, long long expiry) const;
    double now() const;

    std::string email_;
    std::string hash_;
    std::string secret_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, long long> revoked_;  // nonce -> expiry
};

// The process's credential, built from the environment at its first use;
// install() replaces it (a server start, or a test).
std::shared_ptr<OperatorCredential> credential();
void install(std::shared_ptr<OperatorCredential> c);

// A new cross-site token (24 random bytes, hex); "" when the random source fails.
std::string new_csrf_token();

// The host of the public address (PUBLIC_URL), an allowed origin of operator calls.
using server::request_origin::set_public_url;

bool check_admin_password(std::string_view password);
// The "admin_token" cookie holds a valid token; false on any failure.
bool admin_logged_in(const server::Request& request);
// GET, HEAD, OPTIONS pass. Others: "X-CSRF-Token" equal to the "admin_csrf"
// cookie (constant time), else an "Origin" whose host is allowed, else a
// "Referer" whose host is allowed; with none of them the call is refused.
// Allowed hosts: those of request_origin (Host, X-Forwarded-Host, PUBLIC_URL).
bool _admin_csrf_ok(const server::Request& request);
// Where a browser says a call comes from (server/web/request_origin).
using server::request_origin::request_origin;
using server::request_origin::RequestOrigin;
// A company login may come from any client, and only a browser names where it
// comes from: refused only when the page that posts it is another site's
// (which would sign the browser in to a company not its own).
bool company_login_origin_ok(const server::Request& request);
// Throws ApiError 401 "Não autorizado", then 403 "Origem da requisição não permitida".
void require_admin(const server::Request& request);

using server::request_origin::host_of;

}  // namespace admin::services::admin_auth
