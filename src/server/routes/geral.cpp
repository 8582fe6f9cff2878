#include "server/routes/geral.hpp"

#include "app/build_info.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/tv_monitor.hpp"
#include "server/services/floor/metas.hpp"
#include "server/web/api_error.hpp"

namespace server::routes::geral {

namespace {

// ---- the principal app's closed brands ----

void register_principal(App& app) {
    app.get("/api/principal/ferros_fechados",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                try {
                    return Response::json(200, floor::tv_monitor::principal_ferros_fechados(company));
                } catch (const std::exception& e) {
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Ferros fechados do aplicativo principal", .tag = "geral"});
}

namespace metas = floor::metas;

Field species_field() {
    return {
        .name = "species", .type = FieldType::String, .required = false, .default_value = "Bovino", .max_length = 100};
}

template <class F>
Response or_500(F&& run) {
    try {
        return run();
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

// The desktop's record total and the brands still to weigh.
void register_floor_totals_routes(App& app) {
    app.get("/api/desktop-total",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                return or_500([&] {
                    const std::string species = request.query_values.value("species", std::string("Bovino"));
                    return Response::json(200, {{"meta", metas::get_desktop_total(species, company)}});
                });
            },
            {.summary = "Animais nos registros do desktop", .query = {species_field()}, .tag = "geral"});
    app.get("/api/ferros-restantes",
            [](Request& request) {
                const auto company = floor::floor_company(request);
                return or_500([&] {
                    metas::RestantesQuery q;
                    q.species = request.query_values.value("species", std::string("Bovino"));
                    q.exclude_closed = request.query_values.value("exclude_closed", 0LL) != 0;
                    q.desktop = request.query_values.value("desktop", false);
                    return Response::json(200, metas::get_ferros_restantes(q, company));
                });
            },
            {.summary = "Ferros que faltam pesar, por cidade",
             .query = {species_field(),
                       {.name = "t", .type = FieldType::String, .required = false},
                       {.name = "exclude_closed", .type = FieldType::Integer, .required = false, .default_value = 0},
                       {.name = "desktop", .type = FieldType::Boolean, .required = false, .default_value = false}},
             .tag = "geral"});
}

}  // namespace

void register_routes(App& app) {
    register_floor_totals_routes(app);
    // The version is the build's tag: desktops tell their own server from another
    // program's (which answers "2.0.0") by it.
    app.get(
        "/health",
        [](Request&) { return Response::json(200, {{"status", "ok"}, {"version", build_info::build_tag()}}); },
        {.summary = "Estado do servidor", .tag = "geral"});
    register_principal(app);
}

}  // namespace server::routes::geral
