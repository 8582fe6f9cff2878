/*
 * Exposes the lot close as one POST route: it checks access, resolves the company and hands the
 * body to the closing service.
 */
#include "server/routes/lotes.hpp"

#include "server/services/company_access.hpp"
#include "server/services/floor/fechamento.hpp"
#include "server/services/floor/floor_common.hpp"

namespace server::routes::lotes {

namespace {

// ---- the lot close ----

void register_closing(App& app) {
    app.post("/api/close-lote",
             [](Request& r) {
                 // The access check comes first, so a refusal that throws stops the request before
                 // the company is resolved or a lot closed.
                 company_access::require_company_access(r, std::nullopt);
                 const auto company = floor::floor_company(r);
                 return floor::fechamento::close_lote(r.body, company);
             },
             {.summary = "Fecha o lote atual de um ferro (última linha de hoje)", .tag = "lotes"});
}

}  // namespace

void register_routes(App& app) { register_closing(app); }

}  // namespace server::routes::lotes
