#include "server/middleware/auth_gate.hpp"

#include "core/config/company_context.hpp"
#include "server/middleware/cors.hpp"
#include "server/web/path_policy.hpp"

namespace server::middleware {

using path_policy::in_family;

namespace {

Response redirect_to(std::string location) { return Response::redirect(std::move(location), 302); }

Response refuse(Request& request, const Next& next, std::string location) {
    request.company_id.reset();
    request.refusal = redirect_to(std::move(location));
    company_context::CompanyContext scope(std::nullopt);
    return next(request);
}

}  // namespace

std::string login_redirect_for(std::string_view path) {
    if (in_family(path, "/painel") || in_family(path, "/empresa") || in_family(path, "/hub"))
        return "/empresa/login?redirect=" + url_quote(path, "/");
    return "/login";
}

Response answer_refusal(Request& request, const Next& next) {
    if (request.refusal) return *request.refusal;
    return next(request);
}

AuthGate::AuthGate(SessionLookup lookup, TokenCheck verify, RelayCheck relay)
    : lookup_(std::move(lookup)), verify_(std::move(verify)), relay_(std::move(relay)) {}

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

std::optional<std::string> AuthGate::token_company(const Request& request) const {
    if (!verify_ || !in_family(request.path, "/api")) return std::nullopt;
    std::string named = request.query("company_id").value_or("");
    if (named.empty()) named = request.header("X-Company-Id").value_or("");
    std::string token = request.header("X-API-Token").value_or("");
    if (token.empty()) token = request.query("token").value_or("");
    try {
        named = company_context::canonical_company_id(named);
        if (named.empty() || token.empty() || !verify_(named, token)) return std::nullopt;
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

    std::optional<auth_middleware::CompanySession> session;
    try {
        if (lookup_) session = lookup_(request);
    } catch (...) {
        session.reset();  // a failing look-up counts as no session
    }
    std::optional<std::string> company;
    if (session && !session->company_id.empty()) company = company_context::canonical_company_id(session->company_id);

    if (!path_policy::is_public_path(request.path)) {
        if (!company) {
            company = token_company(request);
            if (!company) return refuse(request, next, login_redirect_for(request.path));
            request.company_id = company;
            company_context::CompanyContext scope(company);
            return next(request);
        }
        if (!session->panel) {
            if (in_family(request.path, "/painel") || in_family(request.path, "/hub"))
                return refuse(request, next, "/empresa/login?redirect=/empresa/hub/");
            if (in_family(request.path, "/empresa"))
                return refuse(request, next, "/empresa/login?redirect=" + url_quote(request.path, "/"));
        }
    }
    request.company_id = company;
    company_context::CompanyContext scope(company);
    return next(request);
}

}  // namespace server::middleware
