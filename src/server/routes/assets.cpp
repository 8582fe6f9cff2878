/*
 * Turns the asset table of path_policy into one GET route per entry, then adds two fixed answers
 * that touch no file. Adding an asset means adding a table entry, not a route here.
 */
#include "server/routes/assets.hpp"

#include <string_view>

#include "server/web/path_policy.hpp"

namespace server::routes::assets {

namespace {

// The handler owns its path and type, since it outlives the registration call. The file is opened
// per request, so a missing one shows up as a failed request and not at startup.
Handler serve(std::filesystem::path file, std::string content_type) {
    return [file = std::move(file), content_type = std::move(content_type)](Request&) {
        Response r = Response::from_file(file, content_type);
        if (r.status != 200) return Response::text(500, "Internal Server Error");
        return r;
    };
}

}  // namespace

void register_routes(App& app, const std::filesystem::path& static_dir) {
    for (const auto& a : path_policy::app_assets()) {
        app.get("/" + std::string(a.file), serve(static_dir / a.file, std::string(a.content_type)),
                {.summary = "Arquivo do aplicativo instalável", .tag = "assets", .in_schema = false});
    }
    app.get("/teste_imediato",
            [](Request&) { return Response::json(200, {{"message", "Rota de teste imediato funcionando!"}}); },
            {.summary = "Teste imediato do servidor", .tag = "assets"});
    app.get("/teste_ferros", [](Request&) { return Response::json(200, {{"message", "Rota de teste funcionando"}}); },
            {.summary = "Teste do servidor", .tag = "assets"});
}

}  // namespace server::routes::assets
