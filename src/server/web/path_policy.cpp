#include "server/web/path_policy.hpp"

namespace server::path_policy {

namespace {

constexpr AppAsset kAppAssets[] = {
    {"manifest.json", "application/json"},
    {"manifest_input.json", "application/json"},
    {"manifest_conferencia.json", "application/json"},
    {"manifest_visualizador.json", "application/json"},
    {"manifest_escritorio.json", "application/json"},
    {"manifest_resumo.json", "application/json"},
    {"manifest_rastreabilidade.json", "application/json"},
    {"sw.js", "application/javascript"},
    {"sw_balanca_entrada.js", "application/javascript"},
    {"sw_balanca_conferencia.js", "application/javascript"},
    {"sw_visualizador.js", "application/javascript"},
    {"sw_escritorio.js", "application/javascript"},
    {"sw_resumo.js", "application/javascript"},
    {"sw_rastreabilidade.js", "application/javascript"},
    {"logobrosk.png", "image/png"},
};

// Path families open without a session.
constexpr std::string_view kPublicFamilies[] = {
    "/login",
    "/empresa/login",
    "/painel/login",
    "/api/auth/login",
    "/api/auth/login-app",
    "/api/auth/logout",
    "/api/auth/register",
    "/api/auth/check",
    "/api/installation/",
    "/api/desktop/",
    "/api/admin/",
    "/admin",
    "/health",
    "/docs",
    "/openapi.json",
    "/redoc",
    "/static/",
    "/logobrosk.png",
    "/privacy",
    "/terms",
    "/upload-csv",
    "/upload-species",
    "/upload-ferros-fechados",
    "/upload-report",
    "/upload-database",
    "/upload-ferros-cidade",
    "/upload-city-order",
    "/api/sync/",
    "/api/gta/",
    "/api/company/",
    // The operator's flag routes and the companies' check guard themselves.
    "/api/feature-flags",
    "/api/data/",
    "/api/species",
    "/api/active-data/",
    "/balanca",
    "/escritorio",
    "/resumo",
    "/app-rastreabilidade",
    "/rastreabilidade",
    "/opcoes",
};

// Single paths open without a session, matched exactly:
// - the installation help and the remote-access QR code (the phone that scans
//   it has no session yet);
// - the desktop's credential-free online check: a redirect there made desktops
//   take the server for offline;
// - the metrics exposition, which guards itself (open on the desktop's own
//   machine, operator only on the hosted server); nothing below it is open.
constexpr std::string_view kPublicPages[] = {"/instalar", "/qr-code", "/teste_imediato", "/metrics"};

// Pages that need no company, and the module status checks (fixed answers
// that apps and monitors poll), matched exactly.
constexpr std::string_view kPagesWithoutDatabase[] = {
    "/",     "/login", "/instalar",    "/terms",        "/privacy",       "/opcoes",
    "/docs", "/redoc", "/favicon.ico", "/openapi.json", "/api/gta/status"};

}  // namespace

bool in_family(std::string_view path, std::string_view family) {
    if (family.empty()) return false;
    if (family.back() == '/') return path.starts_with(family);
    return path == family || (path.starts_with(family) && path.size() > family.size() && path[family.size()] == '/');
}

std::span<const AppAsset> app_assets() { return kAppAssets; }

bool is_public_path(std::string_view path) {
    if (path == "/") return true;
    for (auto p : kPublicPages)
        if (path == p) return true;
    for (const auto& a : kAppAssets)
        if (path.size() == a.file.size() + 1 && path.front() == '/' && path.substr(1) == a.file) return true;
    for (auto f : kPublicFamilies)
        if (in_family(path, f)) return true;
    return false;
}

std::vector<std::string> rate_limit_excluded_paths() {
    return {"/health", "/health/", "/health/ready", "/health/live", "/docs", "/redoc",
            "/openapi.json", "/admin/login", "/favicon.ico", "/static"};
}

std::vector<std::string> metrics_excluded_paths() { return {"/metrics", "/health", "/health/", "/favicon.ico"}; }

bool answers_without_database(std::string_view path) {
    if (in_family(path, "/health") || in_family(path, "/static/")) return true;
    for (auto p : kPagesWithoutDatabase)
        if (path == p) return true;
    for (const auto& a : kAppAssets)
        if (path.size() == a.file.size() + 1 && path.front() == '/' && path.substr(1) == a.file) return true;
    return false;
}

bool runs_off_io_threads(std::string_view path) { return path == "/metrics"; }

}  // namespace server::path_policy
