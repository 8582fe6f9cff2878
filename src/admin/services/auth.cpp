/*
 * Decides whether a browser request may open a web app, and reads a company's app passwords and
 * master hash. ensure_auth relies on _app_access_allowed, which looks at the signed browser
 * session first and the company session second. The two password readers ask the tenant database
 * before the file record and turn exceptions into empty results, so their callers cannot tell a
 * failure from a company with nothing stored.
 */
#include "admin/services/auth.hpp"

#include "admin/services/security.hpp"
#include "admin/services/sessions.hpp"
#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "server/middleware/auth_middleware.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/web/structured_logging.hpp"

namespace auth {

namespace {

struct AppPath {
    std::string_view slug, path;
};
// Both look-ups scan this table. A path must end in "/", because _slug_from_path cuts the last
// character to accept the form without it.
constexpr AppPath kAppPaths[] = {
    {"balanca_entrada", "/balanca/entrada/"},
    {"balanca_conferencia", "/balanca/conferencia/"},
    {"balanca_visualizador", "/balanca/visualizador/"},
    {"escritorio", "/escritorio/"},
    {"resumo", "/resumo/"},
    {"rastreabilidade", "/app-rastreabilidade/"},
};

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("Tavernil.auth");
    return l;
}

// An id that cannot be canonicalised becomes "", which the password readers test before asking a
// store.
std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// A value that is not text comes back as its JSON form, so the number 12 gives "12"; an absent or
// null one gives "".
std::string text_value(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

Json _get_company_app_passwords(std::string_view company_id) {
    namespace db = server::db_auth;
    try {
        const std::string id = canon(company_id);
        if (id.empty()) return Json::object();
        const bool database = db::db_enabled();
        // A row with a blank column does not end the search, since the file may still hold
        // passwords that the row lacks.
        if (database)
            if (auto row = db::get_company_by_id_db(id, false); row && row->is_object()) {
                const std::string stored = text::trim(text_value(*row, "app_passwords"));
                if (!stored.empty()) return security::app_passwords_object(stored);
            }
        auto rec = server::company_access::get_file_company_record(id);
        if (!rec || !rec->is_object()) return Json::object();
        const Json& stored = rec->contains("app_passwords") ? (*rec)["app_passwords"] : Json();
        Json passwords = security::app_passwords_object(stored);
        // With the database on, this point is reached only when no passwords came from the row, so
        // the copy fills a gap. If the hashing or the update reports failure, the caller still
        // gets the file's values.
        if (database && !passwords.empty()) {
            // The row keeps hashes only; an older file's plain values are hashed on the way.
            if (auto hashed = security::hash_app_passwords(passwords);
                hashed && !hashed->empty() && db::update_company_db(id, {{"app_passwords", *hashed}}))
                log().info("Synced app_passwords to PostgreSQL for " + id);
        }
        return passwords;
    } catch (...) {
        return Json::object();
    }
}

// Unlike the app passwords, a row that is found settles the answer: its hash is returned even when
// empty, and the file is not asked.
std::string _get_company_password_hash(std::string_view company_id) {
    namespace db = server::db_auth;
    try {
        const std::string id = canon(company_id);
        if (id.empty()) return "";
        if (db::db_enabled())
            if (auto row = db::get_company_by_id_db(id, true); row && row->is_object())
                return text_value(*row, "password_hash");
        auto rec = server::company_access::get_file_company_record(id);
        return rec && rec->is_object() ? text_value(*rec, "password_hash") : "";
    } catch (...) {
        return "";
    }
}

std::optional<std::string> _set_session_token(const server::Request& request, server::Response& response,
                                              std::string_view company_id) {
    return sessions::create_session(company_id, request, response, false);
}

std::optional<auth_middleware::CompanySession> _get_session(const server::Request& request) {
    return sessions::get_session_from_request(request);
}

std::string _app_path_for(std::string_view slug) {
    for (const auto& a : kAppPaths)
        if (a.slug == slug) return std::string(a.path);
    return "/";
}

std::string _slug_from_path(std::string_view path) {
    // "/resumo/" has 8 characters, so the second test compares with the first 7, "/resumo". A
    // longer path such as "/resumo/x" matches neither form.
    for (const auto& a : kAppPaths)
        if (path == a.path || path == a.path.substr(0, a.path.size() - 1)) return std::string(a.slug);
    return "";
}

bool _session_is_panel(const server::Request& request) {
    // Without the cookie there is no session to find, so the store is not asked.
    if (!request.cookie("session_token")) return false;
    // The store's look-up never throws and answers only unexpired sessions.
    auto s = auth_middleware::get_session_from_request(request);
    return s && s->panel;
}

bool _app_access_allowed(const server::Request& request, std::string_view slug) {
    // An empty slug names no app and would look up the bare key "auth_"; only a panel session can
    // let it in.
    if (!slug.empty()) {
        auto it = request.session.find("auth_" + std::string(slug));
        // Only the JSON boolean true opens the app; a 1 or the text "true" does not.
        if (it != request.session.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return _session_is_panel(request);
}

std::optional<server::Response> ensure_auth(const server::Request& request, std::string_view slug) {
    if (_app_access_allowed(request, slug)) return std::nullopt;
    // The target comes from the table, not from the request: "resumo" gives
    // "/login?redirect=/resumo/", and an unknown slug gives "/login?redirect=/".
    return server::Response::redirect("/login?redirect=" + _app_path_for(slug), 302);
}

}  // namespace auth
