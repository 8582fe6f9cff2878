/*
 * Signs the operator in and out and reports the server's state. A login passes the throttle, then
 * the credential check, and leaves with two cookies: a token that scripts cannot read and a csrf
 * value that they can. Logout revokes the token and expires both cookies. The credential and the
 * throttle are shared objects fetched from other modules, so the handlers hold no login state of
 * their own.
 */
#include "admin/routes/admin_router.hpp"

#include "admin/services/admin_auth.hpp"
#include "admin/services/security.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace admin::routes::admin_router {

namespace {

namespace aa = admin::services::admin_auth;
using server::ApiError;
using server::App;
using server::BodySchema;
using server::CookieOptions;
using server::FieldType;
using server::Request;
using server::Response;

const server::structured_logging::StructuredLogger& logger() {
    static const server::structured_logging::StructuredLogger l("admin");
    return l;
}

// A missing key or a value that is not a string, such as a number, reads as "", so a malformed
// body ends as a failed login and not as an exception.
std::string field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both cookies are Secure where the session cookie is: a browser drops a
// Secure cookie set over plain http, so the local server could never log in.
void set_cookie(const Request& request, Response& r, const char* name, std::string_view value, bool http_only) {
    CookieOptions o;
    o.max_age = aa::kTokenMaxAge;
    o.path = "/";
    o.http_only = http_only;
    o.same_site = "Lax";
    o.secure = server::db_auth::session_cookie_secure(request);
    // Added, not set: login sends two cookies, and each needs its own Set-Cookie line.
    r.add_header("Set-Cookie", server::make_set_cookie(name, value, o));
}

void delete_cookie(Response& r, const char* name) {
    CookieOptions o;
    // An age of 0 makes the browser drop the cookie at once. The path must equal the one in
    // set_cookie, because a browser tells cookies apart by path as well as name.
    o.max_age = 0;
    o.path = "/";
    o.same_site = "Lax";
    r.add_header("Set-Cookie", server::make_set_cookie(name, "", o));
}

Response login(Request& request) {
    const std::string email = field(request.json_body, "email");
    const std::string password = field(request.json_body, "password");
    const security::LoginAttempt attempt{"admin", email, security::client_ip(request)};
    auto& throttle = security::login_throttle();
    // Tested before the password, so a locked caller is refused even with the right one.
    if (throttle.is_locked(attempt))
        throw ApiError(429, "Muitas tentativas. Aguarde " + std::to_string(throttle.remaining_seconds(attempt)) + "s.");
    logger().info("Admin login attempt: email=" + email);

    const auto operator_credential = aa::credential();
    std::string token;
    if (operator_credential->check_login(email, password)) token = operator_credential->issue_token();
    // The csrf value is made only once a token exists. If either is empty the login counts as
    // failed, so a response never carries just one of the pair.
    const std::string csrf = token.empty() ? "" : aa::new_csrf_token();
    if (token.empty() || csrf.empty()) {
        throttle.record_failure(attempt);
        logger().warning("Admin login failed: email=" + email);
        throw ApiError(401, "Email ou senha inválidos");
    }
    throttle.reset(attempt);
    Response r = Response::json(200, {{"success", true}, {"message", "Login efetuado"}});
    set_cookie(request, r, "admin_token", token, true);
    set_cookie(request, r, "admin_csrf", csrf, false);  // the page's scripts echo it
    return r;
}

Response logout(Request& request) {
    // Without a token cookie there is nothing to revoke, yet the answer is the same, so a repeated
    // logout succeeds too.
    if (auto token = request.cookie("admin_token")) aa::credential()->revoke(*token);
    Response r = Response::json(200, {{"success", true}, {"message", "Logout efetuado"}});
    delete_cookie(r, "admin_token");
    delete_cookie(r, "admin_csrf");
    return r;
}

bool db_enabled() {
    // An exception here reads as "disabled", which lets the health summary still be answered.
    try {
        return server::db_auth::db_enabled();
    } catch (...) {
        return false;
    }
}

Response health(Request& request) {
    aa::require_admin(request);
    // "r2_enabled" tells only that R2_ACCOUNT_ID is set and not empty; no storage call is made.
    return Response::json(200, {{"environment", config::is_server_mode() ? "Produção (Servidor)" : "Local"},
                                {"db_enabled", db_enabled()},
                                {"r2_enabled", !platform::get_env("R2_ACCOUNT_ID").value_or("").empty()},
                                {"server", "tavernil_web (C++)"},
                                {"admin_configured", aa::credential()->configured()}});
}

}  // namespace

void register_routes(App& app, std::string_view public_url) {
    aa::set_public_url(public_url);
    const std::string tag = "admin";
    app.post("/api/admin/login", login,
             {.summary = "Login do administrador",
              .body = BodySchema{"AdminLogin", {{"email", FieldType::String}, {"password", FieldType::String}}},
              .tag = tag});
    app.post("/api/admin/logout", logout, {.summary = "Logout do administrador", .tag = tag});
    app.get("/api/admin/health", health, {.summary = "Estado do servidor", .tag = tag});
}

}  // namespace admin::routes::admin_router
