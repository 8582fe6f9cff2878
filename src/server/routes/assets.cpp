#include "server/routes/assets.hpp"

#include <string_view>

namespace server::routes::assets {

namespace {

struct Asset {
    std::string_view file;
    std::string_view content_type;
};

constexpr Asset kAssets[] = {
    {"manifest.json", "application/json"},
    {"manifest_input.json", "application/json"},
    {"manifest_conferencia.json", "application/json"},
    {"manifest_visualizador.json", "application/json"},
    {"manifest_escritorio.json", "application/json"},
    {"manifest_resumo.json", "application/json"},
    {"manifest_rastreabilidade.json", "application/json"},
    {"sw.js", "application/javascript"},
    {"sw_balanca_entrada.js", "application/javascript"},
    {"sw_balanca_conferencia.js", "application/javascript"},
    {"sw_visualizador.js", "application/javascript"},
    {"sw_escritorio.js", "application/javascript"},
    {"sw_resumo.js", "application/javascript"},
    {"sw_rastreabilidade.js", "application/javascript"},
    {"logobrosk.png", "image/png"},
};

Handler serve(std::filesystem::path file, std::string content_type) {
    return [file = std::move(file), content_type = std::move(content_type)](Request&) {
        Response r = Response::from_file(file, content_type);
        if (r.status != 200) return Response::text(500, "Internal Server Error");
        return r;
    };
}

}  // namespace

void register_routes(App& app, const std::filesystem::path& static_dir) {
    for (const auto& a : kAssets) {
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
