#pragma once
// Request authentication of the hosted administration: company sessions and
// what the request-authentication layer needs of them.
//
// The session store lives in the tenant database (server/tenant/session_store);
// the program installs it here, since this layer cannot see that one. Until it
// is installed no request has a session.

#include <functional>
#include <optional>
#include <string>

#include "server/web/http.hpp"

namespace auth_middleware {

// One company session, as "sessions.json" or the table "sessions" keeps it.
struct CompanySession {
    std::string company_id;
    double created_at = 0;
    double expires_at = 0;  // epoch seconds
    bool panel = false;     // opens the company panel and every web app
};

// The unexpired session named by the "session_token" cookie; nothing without
// the cookie, for an unknown or expired token, or on any error.
std::optional<CompanySession> get_session_from_request(const server::Request& request);
using SessionStore = std::function<std::optional<CompanySession>(const server::Request&)>;
void set_session_store(SessionStore store);

// The request's company as the request authentication set it, or nothing.
std::optional<std::string> get_company_id_from_request(const server::Request& request);

// True when the request proves the operator's sign-in (the "admin_token"
// cookie). The operator's credential lives in the administration, which this
// layer cannot see: the program installs its check here. Until then, and when
// the check fails, nobody is the operator.
bool admin_logged_in(const server::Request& request);
using OperatorCheck = std::function<bool(const server::Request&)>;
void set_operator_check(OperatorCheck check);

}  // namespace auth_middleware
