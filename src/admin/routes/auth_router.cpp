/*
 * Gives companies their JSON endpoints for login, login to a single app, registration, logout and
 * the state of the session. Both logins check the origin and the throttle before they look up the
 * company and weigh the password. A wrong password is counted, and the count is cleared only after
 * a session has been stored. Registration has its own guard, then validates, stores the record and
 * tries to open a panel session. Wrong passwords and bad registration data answer 200 with
 * "success" false, while a foreign origin, a lock or an unknown app raises an ApiError.
 */
#include "admin/routes/auth_router.hpp"

#include "admin/services/admin_auth.hpp"
#include "admin/services/auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "admin/services/sessions.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/web/api_error.hpp"

namespace admin::routes::auth_router {

namespace {

using server::ApiError;
using server::App;
using server::BodySchema;
using server::Field;
using server::FieldType;
using server::Request;
using server::Response;

constexpr const char* kHub = "/empresa/hub/";
constexpr const char* kSessionFailed = "Não foi possível abrir a sessão. Tente novamente.";

// A missing key and a value of another type both read as "", so the later tests for empty values
// cover wrong types too.
std::string field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies three named fields instead of the whole record, which keeps password_hash and api_token
// out of the answers built from it.
Json summary(const Json& rec) {
    return {{"company_id", field(rec, "company_id")}, {"name", field(rec, "name")}, {"email", field(rec, "email")}};
}

// Decides which kind of session a login opens. The tests are plain prefixes: the default target
// "/empresa/hub/" counts as a panel through "/empresa".
bool panel_target(std::string_view t) {
    return t.starts_with("/painel") || t.starts_with("/empresa") || t.starts_with("/hub");
}

Response no_cache(Response r) {
    r.set_header("Cache-Control", "no-store, no-cache, must-revalidate, private");
    r.set_header("Pragma", "no-cache");
    r.set_header("Expires", "0");
    return r;
}

// The same headers as no_cache, as a list, because a thrown ApiError leaves the handler without a
// Response to pass through it.
const std::vector<std::pair<std::string, std::string>> kNoCacheHeaders = {
    {"Cache-Control", "no-store, no-cache, must-revalidate, private"}, {"Pragma", "no-cache"}, {"Expires", "0"}};

// login and login_app build the attempt alike, so the same e-mail and client address give an equal
// attempt on both routes.
security::LoginAttempt attempt_of(const Request& request, const std::string& email) {
    return {std::nullopt, email, security::client_ip(request)};
}

void refuse_when_locked(const security::LoginAttempt& a, bool login_headers) {
    auto& throttle = security::login_throttle();
    if (!throttle.is_locked(a)) return;
    const std::string detail =
        "Muitas tentativas. Tente novamente em " + std::to_string(throttle.remaining_seconds(a)) + "s.";
    // The decltype with empty braces is an empty list of the same type, which the two sides of the
    // conditional need.
    throw ApiError(429, detail, login_headers ? kNoCacheHeaders : decltype(kNoCacheHeaders){});
}

// The status stays 200 on a refusal, so callers must read "success" and not the status.
Response failure(const std::string& message) { return Response::json(200, {{"success", false}, {"message", message}}); }

// A login posted by another site's page is refused before it is weighed.
void refuse_foreign_origin(const Request& request) {
    if (!admin::services::admin_auth::company_login_origin_ok(request))
        throw ApiError(403, "Origem da requisição não permitida", kNoCacheHeaders);
}

// Opens the session and, for a web-app login, leaves exactly the flags of
// `slug` in the browser session. Nothing when the session was not stored.
std::optional<Response> open_session(Request& request, const Json& rec, const std::string& email,
                                     const std::string& target, bool panel, const std::string& slug) {
    // Built before the session is opened, because create_session writes into this response. If
    // that fails, the success body is discarded with it.
    Response r = Response::json(200, {{"success", true},
                                      {"message", "Login realizado com sucesso"},
                                      {"redirect", target},
                                      {"company", summary(rec)}});
    if (!sessions::create_session(field(rec, "company_id"), request, r, panel)) return std::nullopt;
    // A panel login leaves the app flags as they are. A web-app login clears them first, and with
    // an empty slug it sets none.
    if (!panel) {
        sessions::_clear_app_session_flags(request);
        if (!slug.empty()) sessions::_set_app_session_flags(request, slug, email);
    }
    return r;
}

// The first app of the company whose password the typed one is.
std::string app_of_password(const Json& rec, const std::string& password) {
    const Json stored = auth::_get_company_app_passwords(field(rec, "company_id"));
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (security::app_password_matches(stored, it.key(), password)) return it.key();
    return "";
}

// No company and a company without a stored hash both give nothing, so the password check treats
// the two alike.
std::optional<std::string> password_hash_of(const std::optional<Json>& rec) {
    if (!rec) return std::nullopt;
    const std::string h = field(*rec, "password_hash");
    return h.empty() ? std::nullopt : std::optional<std::string>(h);
}

Response login(Request& request) {
    // The origin and the lock are settled before any look-up, so a refused request costs no
    // password derivation and is not counted as a failure.
    refuse_foreign_origin(request);
    const std::string email = text::trim(field(request.json_body, "email"));
    const std::string password = field(request.json_body, "password");
    const auto attempt = attempt_of(request, email);
    refuse_when_locked(attempt, true);
    auto& throttle = security::login_throttle();

    const auto rec = company_registry::get_company_by_email(email);
    // Empty when the parameter is missing or refused by safe_redirect. The master password then
    // leads to the hub; an app password is not tried at all.
    const auto target = safe_redirect(request.query("redirect").value_or(""));
    // An unknown e-mail pays the same derivation as a wrong password.
    if (security::verify_password_or_dummy(password_hash_of(rec), password) && rec) {
        const std::string to = target.value_or(kHub);
        const bool panel = panel_target(to);
        // For example, no redirect gives the hub, which is a panel target, so panel is true and
        // the slug is "". Any other target takes its slug from the path.
        auto r = open_session(request, *rec, email, to, panel, panel ? "" : auth::_slug_from_path(to));
        if (!r) return no_cache(failure(kSessionFailed));  // the failures so far keep counting
        throttle.reset(attempt);
        return no_cache(std::move(*r));
    }
    // App passwords count only when the target is the path of an app, so one typed at the panel
    // login is a failure.
    if (rec && target && !auth::_slug_from_path(*target).empty()) {
        const std::string slug = app_of_password(*rec, password);
        if (!slug.empty()) {
            // The session and the redirect go to the app whose password matched, even if the
            // target named another: the password of B with the target of A opens B.
            auto r = open_session(request, *rec, email, auth::_app_path_for(slug), false, slug);
            if (!r) return no_cache(failure(kSessionFailed));
            throttle.reset(attempt);
            return no_cache(std::move(*r));
        }
    }
    // An unknown e-mail, a wrong password and an app password without an app target all end here
    // with one message, so the answer does not tell which it was.
    throttle.record_failure(attempt);
    return no_cache(failure("Email ou senha inválidos"));
}

Response login_app(Request& request) {
    refuse_foreign_origin(request);
    const std::string email = text::trim(field(request.json_body, "email"));
    const std::string password = field(request.json_body, "password");
    const auto attempt = attempt_of(request, email);
    refuse_when_locked(attempt, false);
    const std::string slug = request.path_param("slug").value_or("");
    // An unknown slug ends in 404 before any password is weighed, so it is not counted as a failed
    // login.
    const auto* app = config::find_app(slug);
    if (!app) throw ApiError(404, "App não reconhecido");

    auto& throttle = security::login_throttle();
    const auto rec = company_registry::get_company_by_email(email);
    bool accepted = security::verify_password_or_dummy(password_hash_of(rec), password) && rec;
    // Tried only after the master password failed. Unlike login, which searches all apps of the
    // company, this compares with the password of the app in the path alone.
    if (!accepted && rec) {
        const Json stored = auth::_get_company_app_passwords(field(*rec, "company_id"));
        accepted = security::app_password_matches(stored, slug, password);
    }
    if (!accepted) {
        throttle.record_failure(attempt);
        return failure("Senha incorreta para este app");
    }
    Response r = Response::json(200, {{"success", true},
                                      {"message", "Login realizado com sucesso"},
                                      {"redirect", app->route},
                                      {"company", summary(*rec)}});
    // The session comes first: if it cannot be stored, the failure count stays and the app flags
    // are not touched.
    if (!auth::_set_session_token(request, r, field(*rec, "company_id"))) return failure(kSessionFailed);
    throttle.reset(attempt);
    sessions::_clear_app_session_flags(request);
    sessions::_set_app_session_flags(request, slug, email);
    return r;
}

std::string new_api_token() { return server::db_auth::new_session_token(); }

// Returns the message for the first clash found, or "" when both values are free. The caller must
// pass a trimmed e-mail and an id already in canonical form, since only the stored id is converted
// here.
std::string duplicate_message(const std::string& email, const std::string& id) {
    const std::string folded = text::lower(email);
    for (const auto& rec : company_registry::get_companies()) {
        // An entry that is not an object is skipped, so one damaged record does not stop the
        // search.
        if (!rec.is_object()) continue;
        if (text::lower(text::trim(field(rec, "email"))) == folded) return "Email já cadastrado";
        if (company_context::canonical_company_id(field(rec, "company_id")) == id) return "Empresa já cadastrada";
    }
    // With the database enabled, its companies are searched as well as the registry's list, as a
    // clash in either one counts.
    if (server::db_auth::db_enabled()) {
        if (server::db_auth::get_company_by_email_db(email, false)) return "Email já cadastrado";
        if (server::db_auth::get_company_by_id_db(id, false)) return "Empresa já cadastrada";
    }
    return "";
}

Response register_company(Request& request) {
    const std::string address = security::client_ip(request);
    auto& guard = security::creation_guard();
    if (guard.is_locked({"register", address}))
        throw ApiError(429, "Muitas solicitações. Aguarde " +
                                std::to_string(guard.remaining_seconds({"register", address})) + "s.");
    // Counts each request that gets this far, before validation and whatever its outcome. Nothing
    // here resets the count, so successful registrations use up the allowance of an address too.
    guard.record_failure({"register", address});

    const Json& b = request.json_body;
    const std::string password = field(b, "password");
    // Trimmed only for this test: a password of spaces is refused, but one with outer spaces is
    // hashed as typed.
    if (text::trim(password).empty()) return failure("Senha obrigatória");
    // The check, the duplicate search and the record all use the canonical id, so the form that
    // was validated is the form that is stored.
    const std::string id = company_context::canonical_company_id(field(b, "company_id"));
    if (!company_context::is_safe_company_id(id)) return failure("Identificador de empresa inválido");
    const std::string email = text::trim(field(b, "email"));
    // This early look gives a precise message before the costly hash. It cannot settle a race, so
    // the outcome of add_company below still decides.
    if (auto taken = duplicate_message(email, id); !taken.empty()) return failure(taken);

    const std::string hash = security::hash_password(password);
    std::string token;
    // An exception leaves the token empty and joins a failed hash in the test below, so nothing is
    // stored without both.
    try {
        token = new_api_token();
    } catch (...) {}
    if (hash.empty() || token.empty()) return failure("Não foi possível cadastrar a empresa. Tente novamente.");
    // Missing parts become "", so the six keys are present each time. The record keeps the address
    // as JSON text, not as a nested object.
    Json address_fields = Json::object();
    for (const char* k : {"zip_code", "street_name", "street_number", "neighborhood", "city", "federal_unit"})
        address_fields[k] = text::trim(field(b, k));
    Json record = {{"company_id", id},
                   {"name", field(b, "name")},
                   {"email", email},
                   {"phone", field(b, "phone")},
                   {"password_hash", hash},
                   {"cpf_cnpj", text::trim(field(b, "cpf_cnpj"))},
                   {"address", json_utils::dumps(address_fields)},
                   {"status", "active"},
                   {"created_at", time_utils::format_local("%Y-%m-%dT%H:%M:%S")},
                   {"api_token", token}};
    // The only step that stores the company. Each outcome but Added returns, so the code after the
    // switch can rely on a stored record.
    switch (company_registry::add_company(record)) {
        case company_registry::AddOutcome::Added: break;
        case company_registry::AddOutcome::InvalidId: return failure("Identificador de empresa inválido");
        case company_registry::AddOutcome::Duplicate: {
            // Another registration of the same e-mail or id won the race.
            const std::string taken = duplicate_message(email, id);
            // The second search may find nothing although the record was refused as a duplicate; a
            // general message then stands in for the empty one.
            return failure(taken.empty() ? "Empresa já cadastrada" : taken);
        }
        case company_registry::AddOutcome::Failed:
            return failure("Não foi possível cadastrar a empresa. Tente novamente.");
    }
    // The one answer of these routes that carries the api_token, as the others describe a company
    // through summary.
    Response r = Response::json(200, {{"success", true},
                                      {"message", "Empresa cadastrada com sucesso"},
                                      {"redirect", kHub},
                                      {"company", {{"company_id", id}, {"name", field(b, "name")}, {"email", email}}},
                                      {"api_token", token}});
    sessions::create_session(id, request, r, true);  // no session: the hub sends the browser to the login
    return r;
}

Response logout(Request& request) {
    sessions::_clear_app_session_flags(request);
    Response r = Response::json(200, {{"success", true}, {"redirect", "/login"}});
    sessions::destroy_session(request, r);
    // Adds the clearing cookie only when destroy_session wrote none, so a browser without a live
    // session is still told to drop its cookie.
    if (!r.has_header("Set-Cookie")) server::db_auth::clear_session_cookie(r);
    return r;
}

Response me(Request& request) {
    auto s = sessions::get_session_from_request(request);
    auto rec = s ? company_registry::get_company_by_id(s->company_id) : std::nullopt;
    // A valid session whose company can no longer be found counts as not signed in.
    if (!rec || !rec->is_object()) return Response::json(200, {{"authenticated", false}});
    std::string status = text::trim(field(*rec, "status"));
    Json company = summary(*rec);
    // A record with no status, or a blank one, is reported as "active".
    company["status"] = status.empty() ? "active" : status;
    return Response::json(200, {{"authenticated", true}, {"company", company}});
}

Response check(Request& request) {
    // On this public path the request authentication fixed the company of the
    // session cookie alone, so its look-up is not made twice.
    if (request.company_id && !request.company_id->empty())
        return Response::json(200, {{"authenticated", true}, {"company_id", *request.company_id}});
    // Reached when the request carries no company. This answers from the session alone and, unlike
    // me, does not load the company record.
    auto s = sessions::get_session_from_request(request);
    if (!s) return Response::json(200, {{"authenticated", false}, {"company_id", nullptr}});
    return Response::json(200, {{"authenticated", true}, {"company_id", s->company_id}});
}

BodySchema login_schema() { return {"LoginRequest", {{"email", FieldType::String}, {"password", FieldType::String}}}; }

BodySchema register_schema() {
    std::vector<Field> f = {{"company_id", FieldType::String},
                            {"name", FieldType::String},
                            {"email", FieldType::String},
                            {"password", FieldType::String},
                            {"phone", FieldType::String, false, ""}};
    // These names must match the keys that register_company reads; a field renamed in just one
    // place would be stored as "".
    for (const char* k :
         {"cpf_cnpj", "zip_code", "street_name", "street_number", "neighborhood", "city", "federal_unit"})
        f.push_back({k, FieldType::String, false, ""});
    return {"RegisterRequest", std::move(f)};
}

}  // namespace

// Accepts only a path on this site and returns it unchanged; an empty result makes the caller fall
// back to its default. For example, "/painel" passes, while "painel" and "//host" do not.
std::optional<std::string> safe_redirect(std::string_view t) {
    if (t.empty() || t.front() != '/') return std::nullopt;
    // A browser reads a leading "//" as the start of another host and treats a backslash like a
    // slash. Both are refused anywhere in the text, so "/a//b" fails too.
    if (t.find("//") != std::string_view::npos || t.find('\\') != std::string_view::npos) return std::nullopt;
    // Browsers drop tabs and line breaks from an address, which could join two slashes that the
    // test above saw apart. The unsigned type keeps the bytes of UTF-8 letters from comparing as
    // negative and being refused.
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return std::string(t);
}

void register_routes(App& app) {
    const std::string tag = "auth";
    // The redirect target of a login travels in the query, not in the body, and is declared
    // optional here because login has a default for it.
    app.post("/api/auth/login", login,
             {.summary = "Login da empresa",
              .body = login_schema(),
              .query = {{"redirect", FieldType::String, false}},
              .tag = tag});
    app.post("/api/auth/register", register_company,
             {.summary = "Cadastro de empresa", .body = register_schema(), .tag = tag});
    app.post("/api/auth/logout", logout, {.summary = "Sair", .tag = tag});
    app.get("/api/auth/me", me, {.summary = "Empresa da sessão", .tag = tag});
    app.post("/api/auth/login-app/{slug}", login_app,
             {.summary = "Login de um aplicativo", .body = login_schema(), .tag = tag});
    app.get("/api/auth/check", check, {.summary = "Sessão ativa", .tag = tag});
}

}  // namespace admin::routes::auth_router
