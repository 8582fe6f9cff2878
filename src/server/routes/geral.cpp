#include "server/routes/geral.hpp"

#include "app/build_info.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/tv_monitor.hpp"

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

}  // namespace

void register_routes(App& app) {
    // The version is the build's tag: desktops tell their own server from another
    // program's (which answers "2.0.0") by it.
    app.get(
        "/health",
        [](Request&) { return Response::json(200, {{"status", "ok"}, {"version", build_info::build_tag()}}); },
        {.summary = "Estado do servidor", .tag = "geral"});
    register_principal(app);
}

}  // namespace server::routes::geral
