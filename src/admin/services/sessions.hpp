#pragma once
// Company sessions of the logins: opened, read and closed over the store the
// server runs on (the tenant table "sessions" on PostgreSQL, else
// "sessions.json" of the company-registry folder; both keep only the token's
// digest), and the web-app flags of the signed browser session.
//
// A session lives 604,800 s from its creation and is never extended. A panel
// session opens the "/painel", "/empresa" and "/hub" pages and every web app;
// a web-app session only what its flags ("auth_" + slug) open.

#include <optional>
#include <string>
#include <string_view>

#include "server/middleware/auth_middleware.hpp"
#include "server/web/http.hpp"

namespace sessions {

inline constexpr long long SESSION_MAX_AGE = 604800;

// Opens a session of the company and sets its cookie on the answer; answers
// the token. Nothing, and no cookie, when the session could not be stored (a
// login without a stored session would look like one and open nothing).
std::optional<std::string> create_session(std::string_view company_id, const server::Request& request,
                                          server::Response& response, bool panel = false);

// The live session of the request's "session_token" cookie; an expired entry
// of "sessions.json" is removed when it is presented. Nothing on any failure.
std::optional<auth_middleware::CompanySession> get_session_from_request(const server::Request& request);

// Ends the session of the request's cookie (row or file entry) and deletes the
// cookie; nothing to end without the cookie.
void destroy_session(const server::Request& request, server::Response& response);

// Removes every "auth_" and "user_" key of the signed browser session.
void _clear_app_session_flags(server::Request& request);
// Grants the app of the slug to this browser: "auth_" + slug true and
// "user_" + slug the e-mail typed at login.
void _set_app_session_flags(server::Request& request, std::string_view slug, std::string_view email);

}  // namespace sessions
