#include "server/middleware/auth_gate.hpp"

#include "core/config/company_context.hpp"
#include "server/middleware/cors.hpp"
#include "server/middleware/database_unavailable.hpp"
#include "server/middleware/rate_limit.hpp"
#include "server/web/path_policy.hpp"
#include "server/web/request_origin.hpp"

namespace server::middleware {

using path_policy::in_family;

namespace {

// A session cookie that another site's page sent: a change it asks for is
// not the company's (a page cannot name another origin nor hide its own).
bool foreign_change(const Request& request) {
    return !request_origin::is_safe_method(request.method) &&
           request_origin::request_origin(request) == request_origin::RequestOrigin::Foreign;
}

Response foreign_origin() { return Response::json(403, {{"detail", "Origem da requisição não permitida"}}); }

Response refuse(Request& request, const Next& next, Response answer) {
    request.company_id.reset();
    request.refusal = std::move(answer);
    company_context::CompanyContext scope(std::nullopt);
    return next(request);
}

}  // namespace

std::string quote_query_value(std::string_view value) {
    std::string quoted = url_quote(value, "");
    std::string out;
    out.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += quoted[i];
        }
    }
    return out;
}

std::string login_redirect_for(std::string_view path) {
    if (in_family(path, "/painel") || in_family(path, "/empresa") || in_family(path, "/hub"))
        return "/empresa/login?redirect=" + quote_query_value(path);
    return "/login";
}

Response answer_refusal(Request& request, const Next& next) {
    if (request.refusal) return *request.refusal;
    return next(request);
}

AuthGate::AuthGate(SessionLookup lookup, TokenCheck verify, std::shared_ptr<rate_limit::InMemoryRateLimiter> limiter,
                   RelayCheck relay, bool hosted)
    : lookup_(std::move(lookup)),
      verify_(std::move(verify)),
      limiter_(std::move(limiter)),
      relay_(std::move(relay)),
      hosted_(hosted) {}

// ---- what a refusal costs ----

bool AuthGate::limited(const Request& request) const {
    if (!limiter_ || request.head_only) return false;
    for (const auto& prefix : path_policy::rate_limit_excluded_paths())
        if (request.path.starts_with(prefix)) return false;
    return true;
}

// Only the cookie is checked here: a made-up token names a company, whose
// record is looked up (and the refusal drawn) like any other.
std::optional<Response> AuthGate::address_spent(const Request& request) const {
    if (!limited(request) || !request.cookie("session_token")) return std::nullopt;
    const std::string key = rate_limit_key(request);
    if (limiter_->has_tokens(key)) return std::nullopt;
    const auto verdict = limiter_->check_limit(key);
    if (verdict.allowed) return std::nullopt;
    return rate_limited(verdict);
}

Response AuthGate::refusal(const Request& request, std::string location) const {
    if (database_unavailable::noted()) return database_unavailable::response();
    if (limited(request)) {
        const auto verdict = limiter_->check_limit(rate_limit_key(request));
        if (!verdict.allowed) return rate_limited(verdict);
    }
    return Response::redirect(std::move(location), 302);
}

std::optional<std::string> AuthGate::relay_company(const Request& request) const {
    if (!relay_ || request.head_only || !request.header("X-Relay-Signature")) return std::nullopt;
    try {
        auto company = relay_(request);
        if (!company) return std::nullopt;
        std::string id = company_context::canonical_company_id(*company);
        if (id.empty()) return std::nullopt;
        return id;
    } catch (...) {
        return std::nullopt;  // a failing check admits nobody
    }
}

std::optional<std::string> AuthGate::named_company(const Request& request) const {
    if (!in_family(request.path, "/api")) return std::nullopt;
    std::string named = request.query("company_id").value_or("");
    if (named.empty()) named = request.header("X-Company-Id").value_or("");
    try {
        named = company_context::canonical_company_id(named);
        if (named.empty()) return std::nullopt;
        // The plant's own machine names its company freely; anyone who reaches
        // the desktop from outside proves it like on the hosted server.
        if (!hosted_ && !request.from_outside) return named;
        std::string token = request.header("X-API-Token").value_or("");
        if (token.empty()) token = request.query("token").value_or("");
        if (!verify_ || token.empty() || !verify_(named, token)) return std::nullopt;
    } catch (...) {
        return std::nullopt;  // a failing check admits nobody
    }
    return named;
}

Response AuthGate::operator()(Request& request, const Next& next) const {
    if (is_cors_preflight(request)) return next(request);
    request.relay_proven = false;
    if (auto relayed = relay_company(request)) {
        request.company_id = relayed;
        request.relay_proven = true;
        company_context::CompanyContext scope(relayed);
        return next(request);
    }
    request.company_id.reset();
    // Pages that show no company never wait for the database.
    if (path_policy::answers_without_database(request.path)) {
        company_context::CompanyContext scope(std::nullopt);
        return next(request);
    }
    // An address whose bucket is empty asks the database nothing more.
    if (auto spent = address_spent(request)) return refuse(request, next, std::move(*spent));

    const bool open = path_policy::is_public_path(request.path);
    if (!open) {
        if (auto named = named_company(request)) {
            // The plant's own machine names its company without proof; a page
            // of another site open in its browser posting to it does not.
            if (!hosted_ && !request.from_outside && foreign_change(request))
                return refuse(request, next, foreign_origin());
            request.company_id = named;
            company_context::CompanyContext scope(named);
            return next(request);
        }
    }
    std::optional<auth_middleware::CompanySession> session;
    try {
        if (lookup_) session = lookup_(request);
    } catch (...) {
        session.reset();  // a failing look-up counts as no session
    }
    std::optional<std::string> company;
    if (session && !session->company_id.empty()) company = company_context::canonical_company_id(session->company_id);
    if (company && company->empty()) company.reset();

    if (!open) {
        if (!company) return refuse(request, next, refusal(request, login_redirect_for(request.path)));
        if (!session->panel) {
            if (in_family(request.path, "/painel") || in_family(request.path, "/hub"))
                return refuse(request, next, refusal(request, "/empresa/login?redirect=/empresa/hub/"));
            if (in_family(request.path, "/empresa"))
                return refuse(request, next,
                              refusal(request, "/empresa/login?redirect=" + quote_query_value(request.path)));
        }
        if (foreign_change(request)) return refuse(request, next, foreign_origin());
    }
    request.company_id = company;
    company_context::CompanyContext scope(company);
    return next(request);
}

}  // namespace server::middleware
