/*
 * Answers the company's species list, falling back to a fixed pair of names when no company can be
 * resolved or when the company's own list is empty.
 */
#include "server/routes/ferros.hpp"

#include "core/config/config_species.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::ferros {

namespace {

Json fixed_species() { return Json::array({"Bovino", "Suíno"}); }

Response species_list(Request& r) {
    std::optional<std::string> company;
    try {
        company = floor::floor_company(r);
    } catch (const ApiError&) {
        // The app asks before anyone signed in: the fixed species, never another company's.
        return Response::json(200, fixed_species());
    }
    // A failure while loading answers 500 and not the fixed pair, so a configuration that can't be
    // read isn't mistaken for an empty one.
    try {
        const auto species = config::load_species(company);
        return Response::json(200, species.empty() ? fixed_species() : Json(species));
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

}  // namespace

void register_routes(App& app) {
    app.get("/api/species", species_list, {.summary = "Espécies da empresa", .tag = "ferros"});
}

}  // namespace server::routes::ferros
