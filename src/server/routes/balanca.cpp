#include "server/routes/balanca.hpp"

#include "server/services/floor/balanca_rows.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/idempotency.hpp"

namespace server::routes::balanca {

namespace {

// A scale write, answered once per "Idempotency-Key" of the company.
Handler scale_write(Response (*write)(std::string_view, const std::optional<std::string>&)) {
    return [write](Request& r) {
        const auto company = floor::floor_company(r);
        return floor::idempotency::run_once(r, company.value_or(""), [&] { return write(r.body, company); });
    };
}

void register_scale_entry(App& app) {
    app.post("/api/balanca/insert", scale_write(floor::balanca_rows::insert),
             {.summary = "Adiciona um registro da balança (confere o ferro com o backup do dia)", .tag = "balanca"});
    app.post("/api/balanca/update", scale_write(floor::balanca_rows::update),
             {.summary = "Corrige um registro da balança", .tag = "balanca"});
}

}  // namespace

void register_routes(App& app) { register_scale_entry(app); }

}  // namespace server::routes::balanca
