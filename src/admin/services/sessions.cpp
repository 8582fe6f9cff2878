/*
 * Opens, looks up and ends login sessions, and keeps the web-app flags in the request's own
 * session object. Opening and ending ask db_enabled at each call and take either the database
 * branch or the file branch; lookup goes straight to the session store. On the file branch a token
 * is generated, saved and only then handed to the browser as a cookie. The flag functions touch
 * neither store: they edit request.session in place.
 */
#include "admin/services/sessions.hpp"

#include <chrono>

#include "core/config/company_context.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/structured_logging.hpp"

namespace sessions {

namespace {

namespace db = server::db_auth;
namespace store = server::session_store;

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("Tavernil.auth");
    return l;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> create_file_session(std::string_view company_id, const server::Request& request,
                                               server::Response& response, bool panel) {
    std::string token;
    try {
        token = db::new_session_token();
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao criar sessao: ") + e.what());
        return std::nullopt;
    }
    const double now = now_seconds();
    // The canonical id is stored, not the caller's spelling, and both times come from one clock
    // reading: created at 1,000 means expiring at 605,800.
    auth_middleware::CompanySession s{company_context::canonical_company_id(company_id), now,
                                      now + static_cast<double>(SESSION_MAX_AGE), panel};
    if (!store::save_file_session(token, s)) return std::nullopt;  // logged by the store
    db::set_session_cookie(request, response, token);
    return token;
}

}  // namespace

std::optional<std::string> create_session(std::string_view company_id, const server::Request& request,
                                          server::Response& response, bool panel) {
    try {
        // An id with no canonical form is refused here, before either store is touched.
        if (company_context::canonical_company_id(company_id).empty()) return std::nullopt;
        if (db::db_enabled()) return db::create_session_db(company_id, request, response, panel);
        return create_file_session(company_id, request, response, panel);
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao criar sessao: ") + e.what());
        return std::nullopt;
    }
}

std::optional<auth_middleware::CompanySession> get_session_from_request(const server::Request& request) {
    return store::get_session_from_request(request);
}

void destroy_session(const server::Request& request, server::Response& response) {
    auto token = request.cookie("session_token");
    if (!token) return;
    if (db::db_enabled()) {
        // Returns here because the file store holds nothing to remove in this mode.
        db::destroy_session_db(*token, response);  // deletes the cookie too
        return;
    }
    store::remove_file_session(*token);
    db::clear_session_cookie(response);
}

void _clear_app_session_flags(server::Request& request) {
    // A session that is not an object cannot be walked by key, so it becomes an empty one.
    if (!request.session.is_object()) {
        request.session = Json::object();
        return;
    }
    for (auto it = request.session.begin(); it != request.session.end();) {
        const std::string& k = it.key();
        // erase returns the following entry, so the iterator advances by hand only when nothing
        // was erased; doing both would skip a key.
        if (k.starts_with("auth_") || k.starts_with("user_")) it = request.session.erase(it);
        else ++it;
    }
}

// Only this slug's two keys are written, so flags of other apps stay. Slug "x" sets "auth_x" and
// "user_x", the prefixes that _clear_app_session_flags looks for.
void _set_app_session_flags(server::Request& request, std::string_view slug, std::string_view email) {
    if (!request.session.is_object()) request.session = Json::object();
    request.session["auth_" + std::string(slug)] = true;
    request.session["user_" + std::string(slug)] = std::string(email);
}

}  // namespace sessions
