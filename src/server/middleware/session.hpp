#pragma once
// Layer 8, the signed browser session: a JSON object kept in the cookie
// "session", signed with HMAC-SHA256 under SESSION_SECRET. The request sees it
// in `request.session`; when it is not empty after the route, the cookie is
// written back (30 days, Path=/, HttpOnly, SameSite=Lax, Secure when the
// request came over https); a session emptied by the route deletes the cookie.
// A cookie whose signature or age does not check is ignored.
//
// Cookie value: base64url(JSON) "." issued-at epoch seconds "." base64url(HMAC).

#include <optional>
#include <string>
#include <string_view>

#include "server/web/app.hpp"

namespace server::middleware {

inline constexpr long long SESSION_MAX_AGE = 2592000;  // 30 days

std::string sign_session(const Json& session, std::string_view secret, long long issued_at);
// The session of a cookie value signed with that secret and issued at most
// max_age seconds before now; nothing otherwise.
std::optional<Json> verify_session(std::string_view cookie_value, std::string_view secret, long long now,
                                   long long max_age = SESSION_MAX_AGE);

class SessionMiddleware {
public:
    explicit SessionMiddleware(std::string secret, long long max_age = SESSION_MAX_AGE,
                               std::string cookie_name = "session");
    Response operator()(Request& request, const Next& next) const;

private:
    std::string secret_;
    long long max_age_;
    std::string cookie_name_;
};

}  // namespace server::middleware
