/*
 * Serves a company's webhook configurations over HTTP: listing, creating, changing, removing,
 * testing, checking a signature and reading the delivery history. A handler first calls reader or
 * writer, which runs the guard and yields the company id; that id goes into each call to the
 * webhook service, where storage, signing and sending happen. Input the schemas don't settle is
 * checked here before it reaches the service. Refusals leave as thrown ApiError, so code after a
 * check can rely on it having passed. The handlers keep no state between requests.
 */
#include "admin/routes/webhooks.hpp"

#include <algorithm>

#include "admin/services/admin_auth.hpp"
#include "admin/services/tenant_rows.hpp"
#include "admin/services/webhooks.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/api_error.hpp"
#include "server/web/validation.hpp"

namespace admin::routes::webhooks {

namespace {

namespace wh = ::webhooks;
namespace ca = server::company_access;
using server::ApiError;
using server::BodySchema;
using server::Field;
using server::FieldType;
using server::Request;
using server::Response;

// Shared by found, update_webhook and delete_webhook, so an unknown id reads the same whichever
// route meets it.
constexpr const char* kNotFound = "Webhook configuration not found";

// Turns a failed conversion into an empty string instead of an exception. company_of reads empty
// as "try the next source", so a malformed id is treated like a missing one.
std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// Answers 422 with a "detail" list holding one entry: the error type, where the value sat, the
// message and the value itself. It never returns, which is why callers may use the checked value
// right after the call, as webhook_id does with *id.
[[noreturn]] void invalid(const Json& loc, const char* type, const std::string& msg, const Json& input) {
    throw ApiError::whole_body(
        422, {{"detail", Json::array({{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}}})}});
}

// The company the guard admitted: the one fixed on the request, on the
// desktop the paired company, else the query's.
std::string company_of(Request& request) {
    // The order matters: the id fixed on the request comes first, so a company_id in the query
    // cannot replace it. The query counts only when the earlier sources give nothing.
    std::string company = canon(ca::_resolve_company_id(request));
    if (company.empty() && !config::is_server_mode()) company = canon(config::_resolve_company_id().value_or(""));
    if (company.empty()) company = canon(request.query("company_id").value_or(""));
    if (company.empty()) throw ApiError(403, "company_id obrigatório");
    return company;
}

// The guard must run before company_of, which only works out an id and checks no right to it.
std::string reader(Request& request) {
    ca::require_company_access(request, std::nullopt);
    return company_of(request);
}

// A change needs the company's token or its panel session; a session is a
// cookie any site's page could send along, so its change must come from this
// site's own page (or from no page at all).
std::string writer(Request& request) {
    ca::require_company_token(request, std::nullopt);
    if (ca::session_company(request)) {
        try {
            // A session that isn't a panel session is refused even though the token guard let the
            // request through.
            if (auto s = server::session_store::get_session_from_request(request); s && !s->panel)
                throw ApiError(403, "Acesso restrito ao painel da empresa");
        } catch (const ApiError&) {
            // The 403 above is thrown inside this try, so it has to be passed on here; the
            // catch-all below would otherwise swallow it and the change would go ahead.
            throw;
        } catch (...) {}
        if (services::admin_auth::request_origin(request) == services::admin_auth::RequestOrigin::Foreign)
            throw ApiError(403, "Origem da requisição não permitida");
    }
    return company_of(request);
}

// Handlers call this after reader or writer, so a caller without access gets the guard's refusal
// rather than a 422 about the id.
long long webhook_id(const Request& request) {
    const std::string raw = request.path_param("webhook_id").value_or("");
    auto id = text::parse_int(raw);
    if (!id)
        invalid(Json::array({"path", "webhook_id"}), "int_parsing",
                "Input should be a valid integer, unable to parse string as an integer", raw);
    return *id;
}

// An absolute http or https address; a bare host gains its "/".
std::string checked_url(const Json& value) {
    const std::string url = value.get<std::string>();
    const auto parts = http_client::parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        invalid(Json::array({"body", "url"}), "url_parsing",
                "Input should be a valid URL with scheme 'http' or 'https'", value);
    const auto sep = url.find("://");
    // The search starts past "://" so that the scheme's own slashes aren't taken for the path.
    // With scheme http, host h and then "?x=1", sep is 4, the search starts at 7 and stops at 8,
    // and the result has "/" put in between h and "?x=1".
    const auto rest = url.find_first_of("/?#", sep + 3);
    if (rest == std::string::npos) return url + "/";
    if (url[rest] != '/') return url.substr(0, rest) + "/" + url.substr(rest);
    return url;
}

// True for an empty string as well, so checked_headers tests for an empty name separately; an
// empty header value is accepted.
bool clean(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// An object of header names to texts, none able to break a request line.
Json checked_headers(const Json& value) {
    for (auto it = value.begin(); it != value.end(); ++it) {
        // The header's name goes into the location, so the 422 points at the one entry that
        // failed; the first bad entry ends the check.
        const Json loc = Json::array({"body", "headers", it.key()});
        if (!it.value().is_string()) invalid(loc, "string_type", "Input should be a valid string", it.value());
        if (it.key().empty() || !clean(it.key()) || !clean(it.value().get<std::string>()))
            invalid(loc, "value_error", "Value error, header inválido", it.value());
    }
    return value;
}

// Treats a field sent as null like one left out. The pointer leads into body, so it holds only
// while body lives and that field stays in place.
const Json* present(const Json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? nullptr : &*it;
}

// Tells only whether a secret exists, not what it is, so the replies to create and update don't
// carry it.
Json short_view(const wh::WebhookConfig& c) {
    return {{"id", c.id},
            {"event_type", c.event_type},
            {"url", c.url},
            {"is_active", c.is_active},
            {"has_secret", c.has_secret}};
}

// Builds the list for the error text: events a and b give "['a', 'b']". The size is 1 only while
// just the bracket is there, which is how the first entry goes without a comma.
std::string supported_list() {
    std::string out = "[";
    for (const auto& e : wh::SUPPORTED_EVENTS()) out += (out.size() > 1 ? ", '" : "'") + e + "'";
    return out + "]";
}

// Looks up by company and id together and turns a miss into a 404, so callers get a configuration
// they can use without a further check.
wh::WebhookConfig found(const std::string& company, long long id) {
    auto c = wh::get_config(company, id);
    if (!c) throw ApiError(404, kNotFound);
    return *c;
}

// ---- routes ----

Response list_webhooks(Request& request) {
    const std::string company = reader(request);
    // Starts as an array so that a company with no webhooks gets [] and not null.
    Json list = Json::array();
    for (const auto& c : wh::list_configs(company)) list.push_back(wh::view(c));
    return Response::json(200, {{"webhooks", list}, {"supported_events", wh::SUPPORTED_EVENTS()}});
}

Response get_webhook(Request& request) {
    const std::string company = reader(request);
    return Response::json(200, wh::view(found(company, webhook_id(request))));
}

Response create_webhook(Request& request) {
    const std::string company = writer(request);
    const Json& body = request.json_body;
    wh::NewConfig n;
    n.event_type = body.value("event_type", "");
    // Field checks come before the event check, so a request with both a bad address and an
    // unknown event is answered with the 422 for the address.
    n.url = checked_url(body.at("url"));
    // An empty secret is none: a random one is made.
    if (const Json* s = present(body, "secret"); s && !s->get<std::string>().empty()) n.secret = s->get<std::string>();
    // Fields left out or null are not assigned, so NewConfig's own initial values stand.
    if (const Json* a = present(body, "is_active")) n.is_active = a->get<bool>();
    if (const Json* h = present(body, "headers")) n.headers = checked_headers(*h);
    if (const Json* p = present(body, "retry_policy")) n.retry_policy = *p;
    const auto& events = wh::SUPPORTED_EVENTS();
    if (std::find(events.begin(), events.end(), n.event_type) == events.end())
        throw ApiError(400, "Evento não suportado. Suportados: " + supported_list());
    const auto created = wh::create_config(company, n);
    // An empty result from create_config is reported as a duplicate: one configuration per event
    // type.
    if (!created) throw ApiError(400, "Já existe webhook configurado para '" + n.event_type + "'");
    return Response::json(200, {{"success", true},
                                {"message", "Webhook para '" + n.event_type + "' criado com sucesso"},
                                {"webhook", short_view(*created)}});
}

Response update_webhook(Request& request) {
    const std::string company = writer(request);
    const long long id = webhook_id(request);
    // A copy, because the address may be rewritten below before the changes are handed on.
    Json changes = request.json_body;
    if (const Json* u = present(changes, "url")) changes["url"] = checked_url(*u);
    // Called only for its refusals; it returns the headers unaltered, so there is nothing to store
    // back, unlike the address above. A null field skips both checks and reaches update_config as
    // null.
    if (const Json* h = present(changes, "headers")) checked_headers(*h);
    const auto updated = wh::update_config(company, id, changes);
    if (!updated) throw ApiError(404, kNotFound);
    return Response::json(
        200, {{"success", true}, {"message", "Webhook atualizado com sucesso"}, {"webhook", short_view(*updated)}});
}

Response delete_webhook(Request& request) {
    const std::string company = writer(request);
    if (!wh::delete_config(company, webhook_id(request))) throw ApiError(404, kNotFound);
    return Response::json(200, {{"success", true}, {"message", "Webhook removido com sucesso"}});
}

Response test_webhook(Request& request) {
    const std::string company = writer(request);
    const wh::WebhookConfig config = found(company, webhook_id(request));
    if (!config.is_active) throw ApiError(400, "Webhook está desativado");
    const Json* given = present(request.json_body, "payload");
    // A missing, null or empty payload is replaced by the sample one, so a test always sends some
    // content.
    const Json payload = given && !given->empty() ? *given
                                                  : Json{{"event", "test"},
                                                         {"company_id", company},
                                                         {"timestamp", tenant_rows::utc_now_iso()},
                                                         {"data", {{"message", "Teste de webhook do Tavernil"}}}};
    const wh::DeliveryResult r = wh::post_signed(config, "test", payload);
    // Must be looked at before the status code: an error_type means the sending itself failed,
    // while the last reply below is for a receiver that answered with an HTTP error. All three
    // outcomes return 200 to the caller, with the result in "success".
    if (!r.error_type.empty()) {
        return Response::json(
            200, {{"success", false}, {"message", "Erro ao enviar webhook: " + r.error}, {"error_type", r.error_type}});
    }
    if (r.delivered) {
        return Response::json(200, {{"success", true},
                                    {"message", "Webhook testado com sucesso"},
                                    {"status_code", r.status_code},
                                    {"response_time_ms", r.response_time_ms}});
    }
    return Response::json(200, {{"success", false},
                                {"message", "Webhook retornou erro HTTP " + std::to_string(r.status_code)},
                                {"status_code", r.status_code},
                                {"response_text", r.response_text}});
}

Response verify_signature(Request& request) {
    const std::string company = reader(request);
    const std::string provided = request.query_values.value("signature", "");
    const long long id = request.query_values.value("webhook_id", 0LL);
    // Asks the service directly instead of through found, so that an unknown id and a
    // configuration without a secret share one 404.
    const auto config = wh::get_config(company, id);
    if (!config || config->secret.empty()) throw ApiError(404, "Webhook não encontrado ou sem secret configurado");
    // The signature is worked out from signed_body's rendering of the parsed JSON, the same
    // function's output on each check. A mismatch is a normal answer, 200 with "valid" false, not
    // an error.
    const bool valid = wh::signature_matches(config->secret, wh::signed_body(request.json_body), provided);
    return Response::json(200, {{"valid", valid}, {"provided_signature", provided}});
}

Response webhook_history(Request& request) {
    const std::string company = reader(request);
    const wh::WebhookConfig config = found(company, webhook_id(request));
    const long long limit = request.query_values.value("limit", 50LL);
    // The accepted range is 1 to 200: 201 fails here and 0 fails the next test. Both must pass
    // before the cast to int below, which then can't lose anything.
    if (limit > 200)
        invalid(Json::array({"query", "limit"}), "less_than_equal", "Input should be less than or equal to 200", limit);
    if (limit < 1)
        invalid(Json::array({"query", "limit"}), "greater_than_equal", "Input should be greater than or equal to 1",
                limit);
    std::optional<std::string> status;
    if (const Json* s = present(request.query_values, "status")) status = s->get<std::string>();
    // History is asked for by event type, not by id; found both refuses an id that isn't the
    // company's and supplies that type. Without a status, the service gets an empty optional.
    return Response::json(200, {{"history", wh::history(company, config.event_type, static_cast<int>(limit), status)}});
}

BodySchema create_schema() {
    return BodySchema{"WebhookConfigCreate",
                      {{"event_type", FieldType::String},
                       {"url", FieldType::String},
                       {"secret", FieldType::String, false},
                       {"is_active", FieldType::Boolean, false, true},
                       {"headers", FieldType::Object, false},
                       {"retry_policy", FieldType::Object, false}}};
}

// Gives is_active no preset value, unlike create_schema, so a change that doesn't mention it isn't
// taken as switching the webhook on.
BodySchema update_schema() {
    return BodySchema{"WebhookConfigUpdate",
                      {{"url", FieldType::String, false},
                       {"secret", FieldType::String, false},
                       {"is_active", FieldType::Boolean, false},
                       {"headers", FieldType::Object, false},
                       {"retry_policy", FieldType::Object, false}},
                      false};
}

}  // namespace

void register_routes(server::App& app) {
    const std::string tag = "Webhooks";
    const std::string base = "/api/company/webhooks";
    app.get(base, list_webhooks, {.summary = "Lista os webhooks da empresa", .tag = tag});
    // The body schema names no fields because the handler signs the whole received body, whatever
    // it holds.
    app.post(base + "/verify-signature", verify_signature,
             {.summary = "Confere a assinatura de um webhook recebido",
              .body = BodySchema{"WebhookPayload", {}},
              .query = {Field{"signature", FieldType::String}, Field{"webhook_id", FieldType::Integer}},
              .tag = tag});
    app.get(base + "/{webhook_id}", get_webhook, {.summary = "Lê um webhook", .tag = tag});
    app.post(base, create_webhook, {.summary = "Cria um webhook", .body = create_schema(), .tag = tag});
    app.add_route("PATCH", base + "/{webhook_id}", update_webhook,
                  {.summary = "Altera um webhook", .body = update_schema(), .tag = tag});
    app.del(base + "/{webhook_id}", delete_webhook, {.summary = "Remove um webhook", .tag = tag});
    app.post(base + "/{webhook_id}/test", test_webhook,
             {.summary = "Envia um teste assinado",
              .body = BodySchema{"WebhookTestRequest",
                                 {{"event_type", FieldType::String}, {"payload", FieldType::Object, false}}},
              .tag = tag});
    // The 50 here is repeated as the fallback in webhook_history; change the two together.
    app.get(base + "/{webhook_id}/history", webhook_history,
            {.summary = "Histórico de entregas de um webhook",
             .query = {Field{"limit", FieldType::Integer, false, 50}, Field{"status", FieldType::String, false}},
             .tag = tag});
}

}  // namespace admin::routes::webhooks
