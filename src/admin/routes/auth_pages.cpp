/*
 * Serves the login form of an app, weighs the posted form and ends the session on logout. Showing
 * and posting the form both begin by asking whether the browser may open the app already, and
 * redirect if so. Otherwise a post must pass the origin check, the test for empty fields and the
 * throttle before its password is compared. Only then is the session opened and the app's flags
 * are written. A refusal comes back as a small HTML page that links to the form.
 */
#include "admin/routes/auth_pages.hpp"

#include "admin/services/admin_auth.hpp"
#include "admin/services/auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "admin/services/sessions.hpp"
#include "core/text/text_utils.hpp"
#include "server/tenant/db_auth.hpp"

namespace admin::routes::auth_pages {

namespace {

using server::Request;
using server::Response;
using server::TemplateRenderer;

constexpr std::string_view kMessagePage = R"(<!DOCTYPE html>
<html lang="pt-BR">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>Login</title></head>
<body><p>{{message}}</p><p><a href="/login/{{slug}}">Voltar</a></p></body>
</html>
)";

void no_cache(Response& r) {
    r.set_header("Cache-Control", "no-store, no-cache, must-revalidate, private");
    r.set_header("Pragma", "no-cache");
    r.set_header("Expires", "0");
}

Response message(const TemplateRenderer& renderer, int status, const std::string& text, const std::string& slug) {
    // If the text cannot be rendered, the caller's status is replaced by 500 and a plain text
    // body.
    auto page = renderer.render_text("login-form-message", kMessagePage, {{"message", text}, {"slug", slug}});
    Response r = page ? Response::html(status, std::move(*page))
                      : Response::text(500, "Erro ao renderizar template: mensagem de login");
    no_cache(r);
    return r;
}

// The first field of that name wins when the form repeats it; an absent one gives "", which
// form_login treats as not filled in.
std::string form_value(const server::Params& form, std::string_view name) {
    for (const auto& [k, v] : form)
        if (k == name) return v;
    return "";
}

std::string text_field(const Json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The app whose password the typed one is ("" for none), in the stored order.
std::string app_of_password(const std::string& company_id, const std::string& password) {
    // The keys are the apps. When two apps share a password, the one met first is returned,
    // whichever page the form came from.
    const Json stored = auth::_get_company_app_passwords(company_id);
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (security::app_password_matches(stored, it.key(), password)) return it.key();
    return "";
}

Response page(const TemplateRenderer& renderer, Request& request) {
    const std::string slug = request.path_param("slug").value_or("");
    if (auth::_app_access_allowed(request, slug)) return Response::redirect(auth::_app_path_for(slug), 302);
    Response r = renderer.response("login_form.html", {{"slug", slug}});
    no_cache(r);
    return r;
}

Response form_login(const TemplateRenderer& renderer, Request& request) {
    const std::string slug = request.path_param("slug").value_or("");
    // A browser that may open the app already goes there unread; its session,
    // a panel one perhaps, stays as it is.
    if (auth::_app_access_allowed(request, slug)) return Response::redirect(auth::_app_path_for(slug), 302);

    if (!admin::services::admin_auth::company_login_origin_ok(request))
        return message(renderer, 403, "Origem da requisição não permitida.", slug);
    const auto form = request.form();
    // The e-mail is trimmed and lowered before it reaches the throttle, so variants in case or
    // outer spaces count as one. The password is kept exactly as typed.
    const std::string email = text::lower(text::trim(form_value(form, "email")));
    const std::string password = form_value(form, "password");
    if (email.empty() || password.empty()) return message(renderer, 400, "Email e senha obrigatorios.", slug);

    const security::LoginAttempt attempt{std::nullopt, email, security::client_ip(request)};
    auto& throttle = security::login_throttle();
    if (throttle.is_locked(attempt))
        return message(renderer, 429,
                       "Muitas tentativas. Aguarde " + std::to_string(throttle.remaining_seconds(attempt)) +
                           "s e tente novamente.",
                       slug);

    // An unknown e-mail leaves company_id and hash empty and goes on, so that the password check
    // below still runs.
    const auto rec = company_registry::get_company_by_email(email);
    const std::string company_id = rec ? text_field(*rec, "company_id") : "";
    const std::string hash = company_id.empty() ? "" : auth::_get_company_password_hash(company_id);
    std::string granted;
    // The password check stands first in the condition because && would otherwise skip it for an
    // unknown company. The master password grants the app of this page; an app password grants its
    // own app.
    if (security::verify_password_or_dummy(hash.empty() ? std::nullopt : std::optional<std::string>(hash), password) &&
        !company_id.empty())
        granted = slug;
    else if (!company_id.empty()) granted = app_of_password(company_id, password);
    if (granted.empty()) {
        throttle.record_failure(attempt);
        return message(renderer, 401, "Email ou senha invalidos.", slug);
    }

    // The redirect follows the granted app: the password of app B typed on the page of app A opens
    // B.
    Response r = Response::redirect(auth::_app_path_for(granted), 302);
    // The session is written into r, so r must exist first. On failure r is dropped and the app
    // flags are left untouched.
    if (!auth::_set_session_token(request, r, company_id))
        return message(renderer, 503, "Não foi possível abrir a sessão. Tente novamente.", slug);
    // Old flags go before new ones are set, so access granted by an earlier app login does not
    // linger.
    sessions::_clear_app_session_flags(request);
    sessions::_set_app_session_flags(request, granted, email);
    return r;
}

Response logout(Request& request) {
    sessions::_clear_app_session_flags(request);
    Response r = Response::redirect("/login", 302);
    sessions::destroy_session(request, r);
    // Clears the cookie here only if destroy_session wrote no cookie header, so the browser is
    // told to forget it in either case.
    if (!r.has_header("Set-Cookie")) server::db_auth::clear_session_cookie(r);
    return r;
}

}  // namespace

void register_routes(server::App& app, const TemplateRenderer& renderer) {
    const server::RouteDoc doc{.summary = "Login do aplicativo", .tag = "Autenticação", .in_schema = false};
    // The handlers keep a reference to the renderer, so it must outlive the app's routes.
    app.get(
        "/login/{slug}", [&renderer](Request& r) { return page(renderer, r); }, doc);
    app.post(
        "/login/{slug}", [&renderer](Request& r) { return form_login(renderer, r); }, doc);
    server::RouteDoc out = doc;
    out.summary = "Sair do aplicativo";
    app.get("/logout/{slug}", logout, out);
}

}  // namespace admin::routes::auth_pages
