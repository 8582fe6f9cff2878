#pragma once
// Layer 2, request authentication: deny by default. Public paths (path_policy) pass (with
// the company of a valid company session when there is one); every other path
// needs a company session, or, for "/api/", a named company (with its verified
// API token, except from the desktop's own machine), and is otherwise refused
// with a redirect to the login page. The request's company and the thread's current
// company are set for the request only and cleared when it ends, also on error.
//
// A change (not GET, HEAD, OPTIONS) under a company session whose "Origin"
// (else "Referer") names another site's page is refused with 403 "Origem da
// requisição não permitida", and so is one that names its company from the
// desktop's own machine (a page of another site open in the office's
// browser); calls that name no page (not a browser's), token calls from
// outside and relayed calls are not judged by it.
//
// The gate decides in layer 2; a refusal is answered by answer_refusal, placed
// just inside the correlation layer, so it is counted, logged and carries the
// correlation id and the security headers, while no later layer (rate limit,
// session, CORS) and no route runs for it.
//
// A CORS preflight passes untouched: the CORS layer answers it itself and no
// route runs for it, so it is never redirected.
//
// The paths that answer without the database (path_policy) pass with no
// company and no look-up. With a rate limiter, a refusal draws from the
// client address's bucket (a refusal of an empty bucket is its 429), and a
// request that would ask the database for its cookie or token is answered 429
// at once while that bucket is empty. While the database does not answer
// (database_unavailable) the refusal is its 503, not a redirect. A valid
// session from an address that has spent its bucket on refusals waits for the
// bucket like the address does.
//
// A call the hosted server relayed carries "X-Relay-Signature" and no token:
// on the desktop an injected check validates it once, on the whole request
// (the signature covers the body), and a valid one fixes its company on the
// request and marks it relay-proven. The gate's pass on a request head (the
// body limit of upload routes) never checks it: such a call gets the default
// body limit.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "server/middleware/auth_middleware.hpp"
#include "server/web/app.hpp"
#include "server/web/rate_limiter.hpp"

namespace server::middleware {

// A query value percent-encoded, "/" too, a blank as "+".
std::string quote_query_value(std::string_view value);
// Where a request without a session is sent: "/empresa/login?redirect=" + the
// quoted path for the company panel ("/painel", "/empresa", "/hub"), else "/login".
std::string login_redirect_for(std::string_view path);

using SessionLookup = std::function<std::optional<auth_middleware::CompanySession>(const Request&)>;
// True when `token` is the API token of `company` (a canonical id).
using TokenCheck = std::function<bool(std::string_view company, std::string_view token)>;
// The company of a validly signed relay, or nothing (checks and spends the signature).
using RelayCheck = std::function<std::optional<std::string>(const Request&)>;

// Answers the refusal that the gate put on the request, else goes on.
Response answer_refusal(Request& request, const Next& next);

class AuthGate {
public:
    explicit AuthGate(SessionLookup lookup = auth_middleware::get_session_from_request, TokenCheck verify = {},
                      std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter = nullptr, RelayCheck relay = {},
                      bool hosted = true);
    Response operator()(Request& request, const Next& next) const;

private:
    // Whether the request draws from a bucket (a limiter, and a path it limits).
    bool limited(const Request& request) const;
    // The 429 for a request that would ask the database while its address's bucket is empty.
    std::optional<Response> address_spent(const Request& request) const;
    // The answer of a refusal whose redirect would go to `location`.
    Response refusal(const Request& request, std::string location) const;
    // The company a non-public "/api/" request names ("company_id", else
    // "X-Company-Id"): on the desktop's own machine as named; from outside, and
    // on the hosted server, only with that company's API token.
    std::optional<std::string> named_company(const Request& request) const;
    // The company of a relayed call when its signature holds.
    std::optional<std::string> relay_company(const Request& request) const;
    SessionLookup lookup_;
    TokenCheck verify_;
    std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter_;
    RelayCheck relay_;
    bool hosted_;
};

}  // namespace server::middleware
