/*
 * Lets an administrator list, read, write and switch feature flags, and lets a company ask whether
 * one is on for it. The admin handlers call require_admin before anything else, while the check
 * goes through the company guard. Request bodies are described by the schemas at the end and reach
 * the handlers as json_body; the handlers then test what a schema does not, such as the
 * percentage's range and the type of each company id. Flags live in the shared feature flag
 * service, and both create and update write through its create_flag.
 */
#include "admin/routes/feature_flags.hpp"

#include "admin/services/admin_auth.hpp"
#include "admin/services/feature_flags.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/web/api_error.hpp"
#include "server/web/validation.hpp"

namespace admin::routes::feature_flags {

namespace {

namespace ff = ::feature_flags;
namespace ca = server::company_access;
using server::ApiError;
using server::BodySchema;
using server::Field;
using server::FieldType;
using server::Request;
using server::Response;

constexpr const char* kNotFound = "Feature flag not found";
constexpr const char* kBadPercentage = "rollout_percentage must be 0-100";

// A field the body gives with a value (null counts as not given).
const Json* present(const Json& body, const char* key) {
    // The pointer leads into body and is valid only as long as body is.
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? nullptr : &*it;
}

// "company_ids" must be a list of texts: anything else is the 422 of a bad body.
std::optional<std::vector<std::string>> company_ids_of(const Json& body) {
    // nullopt says the field was not given, an empty list that it was given as []; callers rely on
    // the difference. Indexing below needs an array, which both schemas declare.
    const Json* v = present(body, "company_ids");
    if (!v) return std::nullopt;
    std::vector<std::string> ids;
    Json errors = Json::array();
    // Goes through the whole list before refusing, so one answer names each bad entry: ["A", 5,
    // true] gives two errors, located at indexes 1 and 2.
    for (std::size_t i = 0; i < v->size(); ++i) {
        if ((*v)[i].is_string()) ids.push_back((*v)[i].get<std::string>());
        else
            errors.push_back({{"type", "string_type"},
                              {"loc", Json::array({"body", "company_ids", i})},
                              {"msg", "Input should be a valid string"},
                              {"input", (*v)[i]}});
    }
    if (!errors.empty()) throw ApiError::whole_body(422, {{"detail", errors}});
    return ids;
}

void check_percentage(long long p) {
    // Both ends are allowed. The value arrives as long long and is tested before it is narrowed to
    // int; narrowed first, 4294967346 would typically wrap to 50 and pass.
    if (p < 0 || p > 100) throw ApiError(400, kBadPercentage);
}

ff::FeatureFlagConfig stored_flag(const std::string& name) {
    auto& service = ff::get_feature_flags();
    auto flag = service._get_flag(name);
    // The operator may name a flag another server made since this one's last
    // reload: a miss is read again from the table before it is refused.
    if (!flag && service._refresh_cache()) flag = service._get_flag(name);
    if (!flag) throw ApiError(404, kNotFound);
    // Returned by value, so update_flag can edit its copy without touching what the service holds.
    return *flag;
}

Response list_flags(Request& request) {
    services::admin_auth::require_admin(request);
    Json flags = Json::array();
    for (const auto& f : ff::get_feature_flags().get_all_flags()) flags.push_back(ff::to_json(f));
    return Response::json(200, {{"flags", flags}});
}

Response get_flag(Request& request) {
    services::admin_auth::require_admin(request);
    return Response::json(200, ff::to_json(stored_flag(request.path_param("name").value_or(""))));
}

Response create_flag(Request& request) {
    services::admin_auth::require_admin(request);
    const Json& body = request.json_body;
    const Json* p = present(body, "rollout_percentage");
    // Absent and null both mean 0, the state in which the flag is rolled out to no percentage of
    // companies.
    const long long pct = p ? p->get<long long>() : 0;
    // Runs before the percentage check, so a body wrong in both gets the 422 for the ids, not the
    // 400.
    const auto ids = company_ids_of(body);
    check_percentage(pct);
    const std::string name = body.value("name", "");
    std::optional<Json> config;
    if (const Json* c = present(body, "config")) config = *c;
    const Json* enabled = present(body, "enabled");
    const Json* description = present(body, "description");
    // Fields left out are passed as off, 0, no list, no config and "", not taken from an existing
    // flag of that name; changing single fields is the job of update_flag.
    if (!ff::get_feature_flags().create_flag(name, enabled && enabled->get<bool>(), static_cast<int>(pct), ids, config,
                                             description ? description->get<std::string>() : ""))
        throw ApiError(500, "Failed to create feature flag");
    return Response::json(200, {{"success", true}, {"message", "Feature flag '" + name + "' created/updated"}});
}

Response update_flag(Request& request) {
    services::admin_auth::require_admin(request);
    const std::string name = request.path_param("name").value_or("");
    // Starts from the stored flag, overlays the fields the body gives and writes the result back
    // whole: {"rollout_percentage": 25} changes the percentage and sends the other fields back as
    // they were read. Null counts as not given, so it leaves a field unchanged; an empty company
    // list has to be sent as [].
    ff::FeatureFlagConfig flag = stored_flag(name);
    const Json& body = request.json_body;
    if (const Json* p = present(body, "rollout_percentage")) {
        check_percentage(p->get<long long>());
        flag.rollout_percentage = p->get<int>();
    }
    if (const Json* e = present(body, "enabled")) flag.enabled = e->get<bool>();
    // The test is needed because company_ids_of returns nullopt for an absent field, and assigning
    // that would wipe the stored list.
    if (present(body, "company_ids")) flag.company_ids = company_ids_of(body);
    if (const Json* c = present(body, "config")) flag.config = *c;
    if (const Json* d = present(body, "description")) flag.description = d->get<std::string>();
    if (!ff::get_feature_flags().create_flag(flag.name, flag.enabled, flag.rollout_percentage, flag.company_ids,
                                             flag.config, flag.description))
        throw ApiError(500, "Failed to update feature flag");
    return Response::json(200, {{"success", true}, {"message", "Feature flag '" + name + "' updated"}});
}

Response delete_flag(Request& request) {
    services::admin_auth::require_admin(request);
    const std::string name = request.path_param("name").value_or("");
    // A false result is reported as a missing flag; unlike in stored_flag, no reload is tried
    // here.
    if (!ff::get_feature_flags().delete_flag(name)) throw ApiError(404, kNotFound);
    return Response::json(200, {{"success", true}, {"message", "Feature flag '" + name + "' deleted"}});
}

Response toggle_kill_switch(Request& request) {
    services::admin_auth::require_admin(request);
    const std::string name = request.path_param("name").value_or("");
    // The value tells whether the feature is to be on, not whether the switch is engaged: false
    // turns the feature off, as the message words it. The route declares the parameter as
    // required, so the default here is only a fallback.
    const bool enabled = request.query_values.value("enabled", false);
    if (!ff::get_feature_flags().set_kill_switch(name, enabled)) throw ApiError(404, kNotFound);
    return Response::json(
        200,
        {{"success", true}, {"message", "Kill switch: feature '" + name + "' " + (enabled ? "enabled" : "disabled")}});
}

// The query's company, else the one the guard fixed, else on the desktop the
// paired company.
std::optional<std::string> company_of(Request& request) {
    std::string company = text::trim(request.query("company_id").value_or(""));
    if (company.empty()) company = text::trim(ca::_resolve_company_id(request));
    // Tried only off the server, where an installation has one paired company. On the server a
    // request that names no company stays without one.
    if (company.empty() && !config::is_server_mode()) company = config::_resolve_company_id().value_or("");
    if (company.empty()) return std::nullopt;
    return company;
}

Response check_flag(Request& request) {
    // Must run before company_of, which reads the company this guard settles on when the query
    // names none.
    ca::require_company_access(request, request.query("company_id"));
    const std::string name = request.path_param("name").value_or("");
    const auto company = company_of(request);
    auto& service = ff::get_feature_flags();
    // No part of this system names a user on a request.
    const bool enabled = service.is_enabled(name, company, std::nullopt);
    // The config is sent only while the flag is on for this company; otherwise the answer carries
    // {}, so the shape stays the same for the client.
    return Response::json(
        200, {{"enabled", enabled}, {"config", enabled ? service.get_config(name, company) : Json::object()}});
}

// "company_ids" and "config" carry no default, so create_flag can tell an absent one from an empty
// one.
BodySchema create_schema() {
    return BodySchema{"FeatureFlagCreate",
                      {{"name", FieldType::String},
                       {"enabled", FieldType::Boolean, false, false},
                       {"rollout_percentage", FieldType::Integer, false, 0},
                       {"company_ids", FieldType::Array, false},
                       {"config", FieldType::Object, false},
                       {"description", FieldType::String, false, ""}}};
}

// No field has a default here: a filled-in one would look like a value from the client, and
// update_flag would write it over the stored setting.
BodySchema update_schema() {
    return BodySchema{"FeatureFlagUpdate",
                      {{"enabled", FieldType::Boolean, false},
                       {"rollout_percentage", FieldType::Integer, false},
                       {"company_ids", FieldType::Array, false},
                       {"config", FieldType::Object, false},
                       {"description", FieldType::String, false}},
                      false};
}

}  // namespace

// Registered without a test for hosted mode, so the check also serves the desktop; company_of has
// its paired-company step for that case.
void register_routes(server::App& app) {
    const std::string tag = "Feature Flags";
    app.get("/api/feature-flags", list_flags, {.summary = "Lista as feature flags", .tag = tag});
    app.get("/api/feature-flags/check/{name}", check_flag,
            {.summary = "Consulta uma feature flag para a empresa",
             .query = {Field{"company_id", FieldType::String, false}},
             .tag = tag});
    app.get("/api/feature-flags/{name}", get_flag, {.summary = "Lê uma feature flag", .tag = tag});
    app.post("/api/feature-flags", create_flag,
             {.summary = "Cria ou substitui uma feature flag", .body = create_schema(), .tag = tag});
    app.add_route("PATCH", "/api/feature-flags/{name}", update_flag,
                  {.summary = "Altera uma feature flag", .body = update_schema(), .tag = tag});
    app.del("/api/feature-flags/{name}", delete_flag, {.summary = "Remove uma feature flag", .tag = tag});
    app.post("/api/feature-flags/{name}/kill-switch", toggle_kill_switch,
             {.summary = "Liga ou desliga uma feature flag para todos",
              .query = {Field{"enabled", FieldType::Boolean, true}},
              .tag = tag});
}

}  // namespace admin::routes::feature_flags
