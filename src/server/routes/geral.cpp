#include "server/routes/geral.hpp"

#include "app/build_info.hpp"

namespace server::routes::geral {

void register_routes(App& app) {
    // The version is the build's tag: desktops tell their own server from another
    // program's (which answers "2.0.0") by it.
    app.get(
        "/health",
        [](Request&) { return Response::json(200, {{"status", "ok"}, {"version", build_info::build_tag()}}); },
        {.summary = "Estado do servidor", .tag = "geral"});
}

}  // namespace server::routes::geral
