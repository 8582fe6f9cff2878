#include "server/middleware/auth_gate.hpp"

#include "core/config/company_context.hpp"
#include "server/middleware/cors.hpp"

namespace server::middleware {

namespace {

// Path families open without a session.
constexpr std::string_view kPublicPrefixes[] = {
    "/login", "/empresa/login", "/painel/login", "/api/auth/login", "/api/auth/login-app", "/api/auth/logout",
    "/api/auth/register", "/api/auth/check", "/api/installation/", "/api/desktop/", "/api/admin/", "/admin",
    "/health", "/docs", "/openapi.json", "/redoc", "/static/", "/logobrosk.png", "/privacy", "/terms",
    "/upload-csv", "/upload-species", "/upload-ferros-fechados", "/upload-report", "/upload-database",
    "/upload-ferros-cidade", "/upload-city-order", "/api/sync/", "/api/gta/", "/api/company/", "/api/data/",
    "/api/species", "/api/active-data/", "/balanca", "/escritorio", "/resumo", "/app-rastreabilidade",
    "/rastreabilidade", "/opcoes",
    // The metrics exposition guards itself (open on the desktop, operator only on
    // the hosted server).
    "/metrics",
};

// The installable-app manifests and service workers, one fixed address each.
constexpr std::string_view kPublicFiles[] = {
    "/manifest.json",         "/manifest_input.json",       "/manifest_conferencia.json",
    "/manifest_visualizador.json", "/manifest_escritorio.json", "/manifest_resumo.json",
    "/manifest_rastreabilidade.json", "/sw.js",              "/sw_balanca_entrada.js",
    "/sw_balanca_conferencia.js", "/sw_visualizador.js",    "/sw_escritorio.js",
    "/sw_resumo.js",          "/sw_rastreabilidade.js",
};

bool under(std::string_view path, std::string_view entry) {
    if (entry.empty()) return false;
    if (entry.back() == '/') return path.starts_with(entry);
    return path == entry || (path.starts_with(entry) && path.size() > entry.size() && path[entry.size()] == '/');
}

Response redirect_to(std::string location) { return Response::redirect(std::move(location), 302); }

Response refuse(Request& request, const Next& next, std::string location) {
    request.company_id.reset();
    request.refusal = redirect_to(std::move(location));
    company_context::CompanyContext scope(std::nullopt);
    return next(request);
}

}  // namespace

bool is_public_path(std::string_view path) {
    if (path == "/") return true;
    for (auto f : kPublicFiles)
        if (path == f) return true;
    for (auto p : kPublicPrefixes)
        if (under(path, p)) return true;
    return false;
}

std::string login_redirect_for(std::string_view path) {
    if (under(path, "/painel") || under(path, "/empresa") || under(path, "/hub"))
        return "/empresa/login?redirect=" + url_quote(path, "/");
    return "/login";
}

Response answer_refusal(Request& request, const Next& next) {
    if (request.refusal) return *request.refusal;
    return next(request);
}

AuthGate::AuthGate(SessionLookup lookup) : lookup_(std::move(lookup)) {}

Response AuthGate::operator()(Request& request, const Next& next) const {
    if (is_cors_preflight(request)) return next(request);

    std::optional<auth_middleware::CompanySession> session;
    try {
        if (lookup_) session = lookup_(request);
    } catch (...) {
        session.reset();  // a failing look-up counts as no session
    }
    std::optional<std::string> company;
    if (session && !session->company_id.empty()) company = company_context::canonical_company_id(session->company_id);

    if (!is_public_path(request.path)) {
        if (!company) return refuse(request, next, login_redirect_for(request.path));
        if (!session->panel) {
            if (under(request.path, "/painel") || under(request.path, "/hub"))
                return refuse(request, next, "/empresa/login?redirect=/empresa/hub/");
            if (under(request.path, "/empresa"))
                return refuse(request, next, "/empresa/login?redirect=" + url_quote(request.path, "/"));
        }
    }
    request.company_id = company;
    company_context::CompanyContext scope(company);
    return next(request);
}

}  // namespace server::middleware
