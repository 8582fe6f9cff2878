/*
 * Issues and renews a company's desktop token, pairs a desktop with it, and serves the settings
 * page that shows the token and sets the day-closing password. The JSON routes and the page's
 * forms lead to the same token and registry calls but differ in their guards and answers: the API
 * replies in JSON, while a form replies with plain text on failure and a redirect back to the page
 * on success. Pairing needs no session; it relies on token and password, and a shared guard counts
 * its failures. The settings page reads its state anew at each request, so the query marks it gets
 * after a redirect only choose notices.
 */
#include "admin/routes/desktop_pairing.hpp"

#include "admin/services/admin_auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/desktop_tokens.hpp"
#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/api_error.hpp"

namespace admin::routes::desktop_pairing {

namespace {

using server::ApiError;
using server::Request;
using server::Response;
namespace ca = server::company_access;

std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// Failed pairings of one token from one address: 5 in 900 s.
security::LoginGuard& pair_guard() {
    // Built once, on the first call, and shared by the requests that follow; a guard made per
    // request would never count past one.
    static security::LoginGuard guard(5, 900);
    return guard;
}

Response error(int status, const std::string& text) { return Response::json(status, {{"error", text}}); }

// The company of a panel session, else the company named by "company_id"
// whose API token the request carries. The desktop token does not open this:
// the desktop that holds it must not read or replace its own password.
std::string settings_company(const Request& r) {
    // A panel session wins, and "company_id" in the query is then ignored. A lookup that throws
    // falls through to the token check.
    try {
        if (auto s = server::session_store::get_session_from_request(r); s && s->panel) return canon(s->company_id);
    } catch (...) {}
    const std::string company = canon(r.query("company_id").value_or(""));
    if (company.empty()) throw ApiError(403, "company_id obrigatório");
    const std::string token = ca::request_token(r);
    const std::string stored = ca::get_company_api_token(company);
    // The empty tests come before the comparison: a company without a stored token and a request
    // without one would otherwise compare two equal empty strings.
    if (token.empty() || stored.empty() || !server::tenant_secrets::tokens_equal(stored, token))
        throw ApiError(403, "Token de API inválido para esta empresa");
    return company;
}

// Both token routes end here, so a token just made and one already in force are answered in the
// same shape.
Response issued_answer(const std::optional<desktop_tokens::Issued>& issued) {
    if (!issued) throw ApiError(500, "Não foi possível gerar o token do desktop");
    return Response::json(200, {{"success", true},
                                {"desktop_token", issued->token},
                                {"confirm_password", issued->password},
                                {"machine_bound", issued->machine_bound}});
}

// nullopt means missing or not text, "" means blank after trimming; pair refuses both. Because of
// the trimming, blanks around a pasted token or password do no harm.
std::optional<std::string> body_text(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return text::trim(it->get<std::string>());
}

// Characters, not bytes: a machine id is UTF-8 text.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have 10 as their top bits and are not counted: "ã" is C3 A3, where
    // C3 & C0 is C0 and counts, A3 & C0 is 80 and does not, which makes one character.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Response pair(Request& r) {
    auto body = r.json();
    if (!body || !body->is_object()) return error(422, "Dados de vinculação inválidos.");
    const auto token = body_text(*body, "token"), password = body_text(*body, "password");
    const auto machine = body_text(*body, "machine_id");
    // A malformed body is refused before the guard is consulted, so it neither meets the lock nor
    // adds to the failures.
    if (!token || !password || !machine || token->empty() || password->empty() || machine->empty() ||
        characters(*machine) > desktop_tokens::kMachineIdMax)
        return error(422, "Dados de vinculação inválidos.");
    const std::string address = security::client_ip(r);
    const security::LoginGuard::Parts key = {address, *token};
    // Tested before the credentials are, so during a lock even the right password gets 429. The
    // key holds the token as well as the address, so a lock on one token leaves pairing with
    // another open.
    if (pair_guard().is_locked(key))
        return error(
            429, "Muitas tentativas. Tente novamente em " + std::to_string(pair_guard().remaining_seconds(key)) + "s.");
    const auto result = desktop_tokens::pair(*token, *password, *machine);
    using S = desktop_tokens::PairStatus;
    switch (result.status) {
        // Success forgets the earlier failures, so mistypes before it do not add up with later
        // ones.
        case S::Paired: pair_guard().reset(key); return Response::json(200, result.company);
        case S::Inactive: return error(403, kInactive);
        case S::OtherMachine: return error(409, kOtherMachine);
        case S::Failed: return error(500, "Não foi possível vincular o desktop.");
        // Only this outcome leaves the switch and is recorded as a failure. An inactive company,
        // another machine or an internal error returns above without bringing the lock closer.
        case S::Unknown: break;
    }
    pair_guard().record_failure(key);
    return error(404, kWrongCredentials);
}

// ---- the settings page ----

constexpr const char* kSettingsPath = "/empresa/configuracoes/";

// The company of a panel session; nothing for any other visitor.
std::optional<std::string> panel_company(const Request& r) {
    try {
        if (auto s = server::session_store::get_session_from_request(r); s && s->panel) {
            const std::string id = canon(s->company_id);
            if (!id.empty()) return id;
        }
    } catch (...) {}
    return std::nullopt;
}

// The query value is kSettingsPath percent-encoded; the two must change together.
Response to_login() { return Response::redirect("/empresa/login?redirect=%2Fempresa%2Fconfiguracoes%2F", 302); }

// The page holds a live credential: never kept by the browser or a proxy.
Response private_page(Response r) {
    r.set_header("Cache-Control", "no-store, no-cache, must-revalidate, private");
    r.set_header("Pragma", "no-cache");
    // The browser still sends "Referer" to this site, which the origin check of the page's forms
    // may need, and withholds it from other sites.
    r.set_header("Referrer-Policy", "same-origin");
    return r;
}

Response settings_page(const server::TemplateRenderer& renderer, Request& r) {
    const auto company = panel_company(r);
    if (!company) return to_login();
    const auto record = ca::get_company_record(*company);
    // A session whose company has no record is sent to the login as if there were none.
    if (!record) return to_login();
    Json ctx = {{"company", {{"company_id", *company}, {"name", text::trim(json_utils::get_text(*record, "name"))}}}};
    // Opening the page may itself issue the first token. When none can be had the page is still
    // rendered, with "unavailable" in place of the token block.
    if (const auto issued = desktop_tokens::current_or_issue(*company)) {
        ctx["desktop"] = {{"token", issued->token},
                          {"password", issued->password},
                          {"bound", issued->machine_bound},
                          {"unbound", !issued->machine_bound},
                          {"regenerated", r.query("novo").value_or("") == "1"}};
    } else {
        ctx["unavailable"] = true;
    }
    const auto close_password = ca::get_company_close_report_password(*company);
    // Three states come out of two flags: a stored password gives "set", an empty one "unset", and
    // no answer at all neither. Only the flags go to the template, never the password.
    ctx["close_password"] = {{"set", close_password && !close_password->empty()},
                             {"unset", close_password && close_password->empty()},
                             {"saved", r.query("senha").value_or("") == "1"}};
    return private_page(renderer.response("empresa/configuracoes.html", ctx));
}

Response regenerate_from_page(Request& r) {
    // Only this site's own page may post the form: a browser names it in
    // "Origin" (or "Referer"); a post that names none proves nothing.
    if (admin::services::admin_auth::request_origin(r) != admin::services::admin_auth::RequestOrigin::Same)
        return private_page(Response::text(403, "Origem da requisição não permitida"));
    const auto company = panel_company(r);
    if (!company) return to_login();
    if (!desktop_tokens::regenerate(*company))
        return private_page(Response::text(500, "Não foi possível gerar o token do desktop"));
    // 303 makes the browser fetch the page with GET, so reloading it does not post again and
    // revoke the token just shown.
    return Response::redirect(std::string(kSettingsPath) + "?novo=1", 303);
}

// ---- the day-closing password ----

constexpr std::size_t kMaxClosePassword = 64;

// Kept apart from any HTTP answer so that the API and the page form can each word the result their
// own way.
enum class CloseSave { Saved, TooLong, Failed };

// "" clears it; the value is sealed at rest by the registry's writer and
// never shown back nor logged.
CloseSave save_close_password(const std::string& company, const std::string& password) {
    // Counted in characters: 64 times "ã" fits although it takes 128 bytes, a 65th is TooLong. The
    // limit is also written out in kClosePasswordTooLong, which must follow any change.
    if (text::utf8_length(password) > kMaxClosePassword) return CloseSave::TooLong;
    const auto outcome = company_registry::update_company(company, {{"close_report_password", password}});
    // Dropped before returning, so the page the form redirects to does not show a state cached
    // before the write.
    ca::forget_registry_cache();
    return outcome == company_registry::UpdateOutcome::Updated ? CloseSave::Saved : CloseSave::Failed;
}

const char* const kClosePasswordTooLong = "A senha de fechamento deve ter no máximo 64 caracteres";
const char* const kClosePasswordFailed = "Não foi possível salvar a senha de fechamento";

Response close_password_api(Request& r) {
    const auto company = panel_company(r);
    if (!company) throw ApiError(401, "Não autorizado");
    // The API refuses only a Foreign origin, whereas the page's form below requires Same.
    if (admin::services::admin_auth::request_origin(r) == admin::services::admin_auth::RequestOrigin::Foreign)
        throw ApiError(403, "Origem da requisição não permitida");
    const auto body = r.json();
    const Json* value = nullptr;
    // Points into body, which must outlive it. contains() is tested first because operator[] on a
    // const object requires the key to exist. A missing or null password ends in the 422, while ""
    // is valid and clears the stored one.
    if (body && body->is_object() && body->contains("password")) value = &(*body)["password"];
    if (!value || !value->is_string()) throw ApiError(422, "Campo inválido: password");
    switch (save_close_password(*company, value->get<std::string>())) {
        case CloseSave::TooLong: throw ApiError(400, kClosePasswordTooLong);
        case CloseSave::Failed: throw ApiError(500, kClosePasswordFailed);
        case CloseSave::Saved: break;
    }
    return Response::json(200, {{"success", true}});
}

Response close_password_from_page(Request& r) {
    if (admin::services::admin_auth::request_origin(r) != admin::services::admin_auth::RequestOrigin::Same)
        return private_page(Response::text(403, "Origem da requisição não permitida"));
    const auto company = panel_company(r);
    if (!company) return to_login();
    std::string password;
    // A blank field posts "", which clears the password; if the field is repeated, the last value
    // counts.
    for (const auto& [k, v] : r.form())
        if (k == "password") password = v;
    switch (save_close_password(*company, password)) {
        case CloseSave::TooLong: return private_page(Response::text(400, kClosePasswordTooLong));
        case CloseSave::Failed: return private_page(Response::text(500, kClosePasswordFailed));
        case CloseSave::Saved: break;
    }
    // Redirects with 303 so that a reload repeats the GET and not the post; the mark only turns on
    // the "saved" notice.
    return Response::redirect(std::string(kSettingsPath) + "?senha=1", 303);
}

}  // namespace

// The settings route keeps a reference to renderer, so the renderer must outlive the app's
// handlers.
void register_routes(server::App& app, const server::TemplateRenderer& renderer) {
    if (!app.hosted()) return;
    app.get("/api/company/desktop-token",
            [](Request& r) { return issued_answer(desktop_tokens::current_or_issue(settings_company(r))); },
            {.summary = "Token do desktop da empresa", .tag = "company"});
    app.post("/api/company/desktop-token/regenerate",
             [](Request& r) { return issued_answer(desktop_tokens::regenerate(settings_company(r))); },
             {.summary = "Gerar novo token do desktop", .tag = "company"});
    app.post("/api/desktop/pair", pair, {.summary = "Vincular um desktop à empresa", .tag = "desktop"});
    // Shared by the page and its two forms, which are kept out of the API schema.
    const server::RouteDoc page{.summary = "Configurações da empresa", .tag = "paginas", .in_schema = false};
    app.get(
        kSettingsPath, [&renderer](Request& r) { return settings_page(renderer, r); }, page);
    app.post("/empresa/configuracoes/desktop-token", regenerate_from_page, page);
    app.post("/api/company/close-report-password", close_password_api,
             {.summary = "Definir a senha de fechamento do dia", .tag = "company"});
    app.post("/empresa/configuracoes/close-report-password", close_password_from_page, page);
}

}  // namespace admin::routes::desktop_pairing
