/*
 * Reads and sets the daily goal of a species and reports the day's total. Each handler first
 * resolves the company from the request, then passes species and company to the metas service.
 * Failures of the goal routes become a 500 JSON body, in the shape each one uses for its answers.
 */
#include "server/routes/meta.hpp"

#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/metas.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::meta {

namespace {

namespace metas = floor::metas;

// The longest species name a request may carry.
constexpr std::size_t kMaxSpecies = 100;

Field species_field() {
    return {.name = "species",
            .type = FieldType::String,
            .required = false,
            .default_value = "Bovino",
            .max_length = kMaxSpecies};
}

// Repeats the default of species_field, so a request without a species still means "Bovino" if the
// value was not filled in beforehand. The two defaults must stay equal.
std::string species_of(const Request& r) { return r.query_values.value("species", std::string("Bovino")); }

void register_goal_routes(App& app) {
    app.post(
        "/api/meta",
        [](Request& request) {
            // Resolved outside the try, so an access error keeps its own answer and is not turned
            // into the 500 below.
            const auto company = floor::floor_company(request);
            try {
                const Json& body = request.json_body;
                // An absent "meta" becomes a JSON null, which is how the service is told to remove
                // the goal; a "meta" sent as null has the same effect.
                const Json meta = body.contains("meta") ? body["meta"] : Json();
                const auto done = metas::api_set_meta(meta, body.value("species", std::string("Bovino")), company);
                if (!done.ok) return Response::json(500, {{"success", false}, {"message", done.message}});
                return Response::json(200, {{"success", true}});
            } catch (const std::exception& e) {
                return Response::json(500, {{"success", false}, {"message", e.what()}});
            }
        },
        {.summary = "Define (ou remove, sem \"meta\") a meta do dia da espécie",
         .body = BodySchema{.title = "MetaPayload",
                            .fields = {{.name = "meta", .type = FieldType::Any, .required = false}, species_field()}},
         .tag = "meta"});
    app.get("/api/meta-visualizador",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                try {
                    return Response::json(200, {{"meta", metas::get_meta_visualizador(species_of(request), company)}});
                } catch (const std::exception& e) {
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Meta do dia da espécie", .query = {species_field()}, .tag = "meta"});
    app.get("/api/total-dia",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                return Response::json(200, metas::api_total_dia(species_of(request), company));
            },
            {.summary = "Meta e animais lançados hoje nos registros da espécie",
             .query = {species_field()},
             .tag = "meta"});
}

}  // namespace

void register_routes(App& app) { register_goal_routes(app); }

}  // namespace server::routes::meta
