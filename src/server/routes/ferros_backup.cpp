/*
 * Serves the day's valid brands as JSON; the company is resolved first, so a request refused at
 * that step ends before the brands are looked up.
 */
#include "server/routes/ferros_backup.hpp"

#include "server/services/floor/ferros_dia.hpp"
#include "server/services/floor/floor_common.hpp"

namespace server::routes::ferros_backup {

void register_routes(App& app) {
    app.get("/api/ferros/dia",
            [](Request& r) {
                const auto company = floor::floor_company(r);
                return Response::json(200, *floor::ferros_dia::ferros_validos_do_dia(company));
            },
            {.summary = "Ferros válidos do dia (último backup do histórico)", .tag = "ferros"});
}

}  // namespace server::routes::ferros_backup
