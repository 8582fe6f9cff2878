/*
 * Connects the "/api/tv/" paths to the floor::tv_monitor services. The handlers that touch data
 * first resolve the company with floor_company, then hand it on with either the query's species or
 * the raw request body. Closed-city calls return whatever the service answers, while the brand
 * list is wrapped into a 200 or 500 response here.
 */
#include "server/routes/tv_monitor.hpp"

#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/tv_monitor.hpp"

namespace server::routes::tv_monitor {

namespace {

namespace tv = floor::tv_monitor;

Field species_field() { return {.name = "species", .type = FieldType::String, .required = false}; }

// "Bovino" stands in only when the query yields no value; a value that is present but empty is
// passed on as it is.
std::string species_of(const Request& r) { return r.query("species").value_or("Bovino"); }

// ---- the closed cities, the monitored brands and the smoke test ----

void register_tv(App& app) {
    app.get("/api/tv/carros_fechados",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                return tv::get_carros_fechados(species_of(r), company);
            },
            {.summary = "Cidades fechadas da TV", .query = {species_field()}, .tag = "tv_monitor"});
    app.post("/api/tv/carros_fechados",
             [](Request& r) {
                 const auto company = floor::floor_company(r);
                 return tv::set_carros_fechados(r.body, company);
             },
             {.summary = "Fecha, reabre ou limpa cidades da TV", .tag = "tv_monitor"});
    app.get("/api/tv/ferros_monitorados",
            [](Request& r) {
                // Resolved outside the try, so an exception from floor_company is not turned into
                // the 500 body below.
                const auto company = floor::floor_company(r);
                try {
                    return Response::json(200, tv::ferros_monitorados(species_of(r), company));
                } catch (const std::exception& e) {
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Ferros fechados com curral e animais", .query = {species_field()}, .tag = "tv_monitor"});
    app.get("/api/tv/teste_ferros",
            [](Request&) {
                return Response::json(200, {{"message", "Rota API TV teste funcionando"}});
            },
            {.summary = "Teste da rota da TV", .tag = "tv_monitor"});
}

}  // namespace

void register_routes(App& app) { register_tv(app); }

}  // namespace server::routes::tv_monitor
