#include "admin/services/auth.hpp"

#include "server/middleware/auth_middleware.hpp"

namespace auth {

namespace {

struct AppPath {
    std::string_view slug, path;
};
constexpr AppPath kAppPaths[] = {
    {"balanca_entrada", "/balanca/entrada/"},
    {"balanca_conferencia", "/balanca/conferencia/"},
    {"balanca_visualizador", "/balanca/visualizador/"},
    {"escritorio", "/escritorio/"},
    {"resumo", "/resumo/"},
    {"rastreabilidade", "/app-rastreabilidade/"},
};

}  // namespace

std::string _app_path_for(std::string_view slug) {
    for (const auto& a : kAppPaths)
        if (a.slug == slug) return std::string(a.path);
    return "/";
}

std::string _slug_from_path(std::string_view path) {
    for (const auto& a : kAppPaths)
        if (path == a.path || path == a.path.substr(0, a.path.size() - 1)) return std::string(a.slug);
    return "";
}

bool _session_is_panel(const server::Request& request) {
    if (!request.cookie("session_token")) return false;
    // The store's look-up never throws and answers only unexpired sessions.
    auto s = auth_middleware::get_session_from_request(request);
    return s && s->panel;
}

bool _app_access_allowed(const server::Request& request, std::string_view slug) {
    if (!slug.empty()) {
        auto it = request.session.find("auth_" + std::string(slug));
        if (it != request.session.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return _session_is_panel(request);
}

std::optional<server::Response> ensure_auth(const server::Request& request, std::string_view slug) {
    if (_app_access_allowed(request, slug)) return std::nullopt;
    return server::Response::redirect("/login?redirect=" + _app_path_for(slug), 302);
}

}  // namespace auth
