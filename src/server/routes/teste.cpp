/*
 * Registers one GET route that answers a fixed JSON message with status 200, without reading the
 * request, so a reply shows that routing works.
 */
#include "server/routes/teste.hpp"

namespace server::routes::teste {

namespace {

void register_smoke_test(App& app) {
    app.get("/api/teste_ferros",
            [](Request&) {
                return Response::json(200, {{"message", "Rota API teste funcionando"}});
            },
            {.summary = "Teste da rota de ferros", .tag = "teste"});
}

}  // namespace

void register_routes(App& app) { register_smoke_test(app); }

}  // namespace server::routes::teste
